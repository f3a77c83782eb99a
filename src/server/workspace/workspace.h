// Workspace and git: the message attachments and the git runner.
#pragma once
