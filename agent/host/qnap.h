// The volume folders of a QNAP storage box, where the agent proposes photo folders.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace agent {

inline constexpr std::string_view kQnapShare = "/share";

// The folders directly under `share` (following links), in name order, without hidden
// names, names ending in "_DATA" (the raw volumes behind the shares) and "lost+found";
// none when it cannot be listed.
std::vector<std::string> qnapRoots(std::string_view share = kQnapShare);

// The default photos folder: on the Multimedia share, else Public, else the first
// volume folder; its "QuillBrook" folder when there is one, else its "Fernhollow" folder
// (which need not exist yet). Empty with no volume folder.
std::string qnapDefaultDest(std::string_view share = kQnapShare);

}  // namespace agent
