#pragma once
// The list a web view opens for a select is a popup window of the toolkit (a scrolled tree
// view), drawn by the GTK theme where the page's stylesheet cannot reach. This gives the lists
// of one view a look of their own. Main thread only.

#include <string>

#include <webkit2/webkit2.h>

namespace shell {

// From now on, every list `view` opens wears `css` (GTK CSS). Empty or unparsable CSS: nothing
// changes (the failure is written to standard error).
void style_option_lists(WebKitWebView* view, const std::string& css);

}  // namespace shell
