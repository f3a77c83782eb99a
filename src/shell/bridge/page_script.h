// The scripts the shell places at the start of every document of a window's top frame.
//
// Both give the page a private `invoke` that posts {secret, command, args} to the window's
// script message handler and settles with the answer: the command's JSON value, or a
// rejection with the failure text itself. The handler's `postMessage` and the secret are
// taken when the document starts, before any script of the page runs, and live only in the
// script's closure: not on `window`, and not in the source of any function the page can
// reach. Frames and other documents of the window can post to the same handler, but
// without the secret their calls are refused.
//
// Drag regions: an element that carries the attribute `data-brevant-drag-region` moves its
// window when the primary button is pressed on the element itself (not on its children, so
// buttons inside a title bar stay buttons); a double click there maximizes or restores it.
#pragma once

#include <string>
#include <string_view>

namespace brevant::shell {

// The name of the script message handler every bridged window registers.
inline constexpr std::string_view kBridgeHandler = "brevantBridge";
// The attribute that marks an element as a drag region of its window.
inline constexpr std::string_view kDragRegionAttribute = "data-brevant-drag-region";

// The main window's script: `brevantDesktop`, `__brevantDesktopEvents`, the reload keys
// (F5 and Ctrl+R, not Ctrl+Shift+R) and drag regions, on documents of `origin` only.
std::string mainPageScript(std::string_view origin, std::string_view secret);

// A window onto another PC: `brevantWindowControls` and drag regions, on documents of
// `origin` only.
std::string pcPageScript(std::string_view origin, std::string_view secret);

}  // namespace brevant::shell
