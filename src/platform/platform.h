// The OS layer: services of the PC that differ per operating system (keeping the PC awake,
// showing a folder in the file manager, the host name, whether a process lives, what asks
// the program to stop), behind plain functions over the base library.
#pragma once
