// The JSON form of gallery items and folders, as the phone API and the photo pages send
// them: `base::Json j = item;`.
#pragma once

#include "base/json.h"
#include "gallery/gallery.h"

namespace gallery {

void to_json(base::Json& j, const Item& item);
void to_json(base::Json& j, const Dir& dir);

}  // namespace gallery
