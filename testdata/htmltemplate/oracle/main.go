// Renders every *.tmpl beside this folder on data.json with Go's html/template and
// writes the result next to it as *.golden. Run by hand when a case changes:
//
//	cd testdata/htmltemplate/oracle && go run .
//
// The test suite compares the C++ engine's output with these files; it never needs Go.
package main

import (
	"bytes"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"html/template"
	"net/url"
	"os"
	"path/filepath"
	"strconv"
	"strings"
)

// Numbers become int64 when whole (uint64 past its range), float64 otherwise; the "hostile" list holds
// hexadecimal texts (JSON cannot carry invalid UTF-8) and is decoded here.
func convert(v any) any {
	switch x := v.(type) {
	case json.Number:
		if i, err := x.Int64(); err == nil {
			return i
		}
		if u, err := strconv.ParseUint(string(x), 10, 64); err == nil {
			return u
		}
		f, _ := x.Float64()
		return f
	case []any:
		for i := range x {
			x[i] = convert(x[i])
		}
		return x
	case map[string]any:
		for k := range x {
			x[k] = convert(x[k])
		}
		return x
	}
	return v
}

func funcs() template.FuncMap {
	return template.FuncMap{
		"q":   url.QueryEscape,
		"add": func(a, b int64) int64 { return a + b },
		"t": func(s string, args ...any) string {
			if len(args) == 0 {
				return s
			}
			return fmt.Sprintf(s, args...)
		},
		"upper": strings.ToUpper,
	}
}

func main() {
	check(os.Chdir(".."))
	raw, err := os.ReadFile("data.json")
	check(err)
	dec := json.NewDecoder(bytes.NewReader(raw))
	dec.UseNumber()
	var data map[string]any
	check(dec.Decode(&data))
	convert(data)
	var hostile []any
	for _, h := range data["hostile"].([]any) {
		b, err := hex.DecodeString(h.(string))
		check(err)
		hostile = append(hostile, string(b))
	}
	data["hostile"] = hostile
	files, err := filepath.Glob("*.tmpl")
	check(err)
	for _, f := range files {
		text, err := os.ReadFile(f)
		check(err)
		t, err := template.New(f).Funcs(funcs()).Parse(string(text))
		check(err)
		var out bytes.Buffer
		check(t.Execute(&out, data))
		check(os.WriteFile(strings.TrimSuffix(f, ".tmpl")+".golden", out.Bytes(), 0o644))
	}
}

func check(err error) {
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
