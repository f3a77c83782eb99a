// Workspace and git: the files of the user's work folders and the message attachments.
// paths.h confines a path from the page to its work folder and reads the file record,
// files.h lists, searches and previews a work folder for the page's file panel, git.h
// runs git quietly and reads a work folder's repository facts, and attachments.h stores the
// files the user attaches to messages.
#pragma once
