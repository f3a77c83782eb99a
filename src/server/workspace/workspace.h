// Workspace and git: the message attachments.
#pragma once
