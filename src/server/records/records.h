// Work records and the accounts that share them (src/server/records): which files the agents
// of a conversation changed (work_results.h) and the check that lets the desktop shell reveal
// only such files (reveal.h); the work log, one entry per conversation and local day with its
// day reports and agent-written summaries (work_log.h, its pure facts in work_entries.h); the
// one client through which every request goes to the account server (company.h) and the
// product account there (brevant_account.h); the user's teams with their end-to-end keys
// (team.h), the work-log entries shared sealed with them (team_log.h) and the presence board
// of the members' PCs (presence.h); and the user's feedback reports (feedback.h).
#pragma once
