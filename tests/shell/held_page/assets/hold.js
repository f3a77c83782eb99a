// A page whose load never finishes: the script waits on a dialog that nobody answers, and
// the document's parsing waits on the script. A window that shows it has not shown its page.
"use strict";
alert("held");
