// The photo viewer: moves between the items of a folder or of the timeline without
// reloading the page, with the keyboard, swipes, a slideshow and full screen. The
// page works without it through its links.
(function () {
  'use strict';
  var body = document.body;
  if (!body || !body.classList.contains('view')) return;

  var DELAY = 5000;
  var from = body.getAttribute('data-from') || '';
  var path = body.getAttribute('data-path') || '';
  var auto = body.getAttribute('data-auto') === '1';
  var timer = null;
  var rec = null;
  var $ = function (id) { return document.getElementById(id); };

  function q(p) { return 'f=' + encodeURIComponent(p) + '&from=' + encodeURIComponent(from); }
  function viewURL(p) { return 'photos/view?' + q(p) + (auto ? '&auto=1' : ''); }
  function fileURL(p) { return 'photos/file?f=' + encodeURIComponent(p); }

  function nav(p) {
    return fetch('photos/nav?' + q(p), { credentials: 'same-origin' }).then(function (r) {
      if (!r.ok) throw new Error('nav ' + r.status);
      return r.json();
    });
  }

  function preload(r) {
    if (!r || !r.next || r.playable) return;
    var img = new Image();
    img.src = fileURL(r.next);
  }

  function schedule() {
    if (timer) { clearTimeout(timer); timer = null; }
    var a = $('auto');
    if (a) a.textContent = body.getAttribute(auto ? 'data-t-stop' : 'data-t-play') || '';
    if (auto && rec && !rec.playable && rec.next) {
      timer = setTimeout(function () { go(rec.next); }, DELAY);
    }
  }

  function setLink(el, p) {
    if (!el) return;
    if (p) { el.href = 'photos/view?' + q(p); el.hidden = false; } else { el.hidden = true; }
  }

  function show(r) {
    rec = r;
    path = r.path;
    var old = $('media');
    var el;
    if (r.playable) {
      el = document.createElement('video');
      el.controls = true;
      el.autoplay = true;
      el.playsInline = true;
      el.src = fileURL(r.path);
      el.addEventListener('ended', function () { if (auto && rec && rec.next) go(rec.next); });
    } else if (r.display || r.thumb) {
      el = document.createElement('img');
      el.src = r.display ? fileURL(r.path) : 'photos/thumb?f=' + encodeURIComponent(r.path) + '&s=1600';
      el.alt = r.name;
    } else {
      el = document.createElement('div');
      el.className = 'nodisplay';
      el.textContent = body.getAttribute('data-t-nodisplay') || '';
    }
    el.id = 'media';
    if (old) old.replaceWith(el); else $('stage').appendChild(el);
    $('name').textContent = r.name;
    $('date').textContent = r.date;
    $('pos').textContent = '\u2014 ' + r.pos + ' / ' + r.total;
    var o = $('orig');
    if (o) o.href = fileURL(r.path);
    setLink($('prev'), r.prev);
    setLink($('next'), r.next);
    setLink(document.querySelector('.side.prev'), r.prev);
    setLink(document.querySelector('.side.next'), r.next);
    document.title = r.name + ' \u00b7 QuillBrook';
    history.replaceState(null, '', viewURL(r.path));
    preload(r);
    schedule();
  }

  function go(p) {
    if (!p) return;
    nav(p).then(show, function () { location.href = viewURL(p); });
  }

  function toggleAuto() {
    auto = !auto;
    history.replaceState(null, '', viewURL(path));
    schedule();
  }

  function fullScreen() {
    if (document.fullscreenElement) document.exitFullscreen();
    else if (document.documentElement.requestFullscreen) document.documentElement.requestFullscreen();
  }

  function onClick(id, f) {
    var el = $(id);
    if (el) el.addEventListener('click', function (e) { e.preventDefault(); f(); });
  }

  onClick('prev', function () { if (rec) go(rec.prev); });
  onClick('next', function () { if (rec) go(rec.next); });
  document.querySelectorAll('.side').forEach(function (a) {
    a.addEventListener('click', function (e) {
      e.preventDefault();
      if (rec) go(a.classList.contains('prev') ? rec.prev : rec.next);
    });
  });
  onClick('auto', toggleAuto);
  var fs = $('fs');
  if (fs && document.fullscreenEnabled) {
    fs.hidden = false;
    fs.addEventListener('click', fullScreen);
  }

  document.addEventListener('keydown', function (e) {
    var t = e.target;
    if (t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT')) return;
    if (e.key === 'ArrowLeft') { e.preventDefault(); if (rec) go(rec.prev); }
    else if (e.key === 'ArrowRight') { e.preventDefault(); if (rec) go(rec.next); }
    else if (e.key === ' ') {
      if (rec && rec.playable) return;
      e.preventDefault();
      toggleAuto();
    } else if (e.key === 'f' || e.key === 'F') { fullScreen(); }
    else if (e.key === 'Escape' && !document.fullscreenElement) {
      var back = $('back');
      if (back) location.href = back.href;
    }
  });

  var sx = null, sy = null;
  var stage = $('stage');
  if (stage) {
    stage.addEventListener('touchstart', function (e) {
      if (e.touches.length !== 1) { sx = null; return; }
      sx = e.touches[0].clientX;
      sy = e.touches[0].clientY;
    }, { passive: true });
    stage.addEventListener('touchend', function (e) {
      if (sx === null || !e.changedTouches.length) return;
      var dx = e.changedTouches[0].clientX - sx;
      var dy = e.changedTouches[0].clientY - sy;
      sx = null;
      if (Math.abs(dx) > 50 && Math.abs(dx) > Math.abs(dy) && rec) go(dx > 0 ? rec.prev : rec.next);
    });
  }

  var v = $('media');
  if (v && v.tagName === 'VIDEO') {
    v.addEventListener('ended', function () { if (auto && rec && rec.next) go(rec.next); });
  }

  nav(path).then(function (r) {
    rec = r;
    preload(r);
    schedule();
  }, function () {});
})();
