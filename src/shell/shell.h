// brevant-code, the desktop shell: its settings, the local server it starts or adopts and
// stops, the owner link that pairs its window, and the GTK application (tray, window,
// quit) built on them. The library links base only; GTK and WebKit are the program's.
#pragma once
