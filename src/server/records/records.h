// Work records: the files a conversation's agents changed, and the check that lets the desktop
// shell reveal only such files.
#pragma once
