// The agent drivers: the line process through which every JSON-lines agent run goes, the Claude
// driver (one process per conversation, its control sessions, approvals, tools server and
// transcript mirror, and its background tasks with their output files: claude_tasks.h) and
// the Codex driver (one shared app-server for all conversations); the agent arguments that
// follow from a conversation's settings and the preferences (agent_settings.h); Claude's
// one-shot questions (claude_questions.h), which the floors below reach through core's
// `ClaudeQuestions`; where the agent programs are found (agent_programs.h) and how they are
// installed and kept current.
#pragma once
