// The key names of the stored records (conversations, messages, queue entries, work runs and
// devices), each written once. They are the keys of the state file and of the feed's
// documents, so a name here is part of both forms: changing one changes what is stored and
// what the page reads. The typed views (record_views.h) read and write through them.
#pragma once

namespace brevant::key {

// Shared by several records.
inline constexpr char id[] = "id";
inline constexpr char status[] = "status";
inline constexpr char error[] = "error";
inline constexpr char text[] = "text";
inline constexpr char createdAt[] = "createdAt";
inline constexpr char updatedAt[] = "updatedAt";
inline constexpr char startedAt[] = "startedAt";
inline constexpr char endedAt[] = "endedAt";

// A conversation.
inline constexpr char title[] = "title";
inline constexpr char kind[] = "kind";
inline constexpr char provider[] = "provider";
inline constexpr char providerId[] = "providerId";
inline constexpr char cwd[] = "cwd";
inline constexpr char parentId[] = "parentId";
inline constexpr char messages[] = "messages";
inline constexpr char approvals[] = "approvals";
inline constexpr char queue[] = "queue";
inline constexpr char queuePaused[] = "queuePaused";
inline constexpr char workRuns[] = "workRuns";
inline constexpr char workPhase[] = "workPhase";
inline constexpr char workOutcome[] = "workOutcome";
inline constexpr char turnId[] = "turnId";
inline constexpr char seenAt[] = "seenAt";
inline constexpr char deletedAt[] = "deletedAt";
inline constexpr char trashBatch[] = "trashBatch";
inline constexpr char archivedAt[] = "archivedAt";
inline constexpr char archiveBatch[] = "archiveBatch";
inline constexpr char settings[] = "settings";
inline constexpr char worktree[] = "worktree";
inline constexpr char connectorsOff[] = "connectorsOff";
inline constexpr char plan[] = "plan";
inline constexpr char compare[] = "compare";
inline constexpr char handoff[] = "handoff";
inline constexpr char sectionId[] = "sectionId";
inline constexpr char backgroundTasks[] = "backgroundTasks";
inline constexpr char subtaskOffers[] = "subtaskOffers";
inline constexpr char reportedAt[] = "reportedAt";
inline constexpr char restartOf[] = "restartOf";
inline constexpr char rewinds[] = "rewinds";
inline constexpr char fileOverlaps[] = "fileOverlaps";
inline constexpr char pcLinks[] = "pcLinks";
inline constexpr char pullRequests[] = "pullRequests";
inline constexpr char runtime[] = "runtime";
inline constexpr char context[] = "context";
inline constexpr char suggestion[] = "suggestion";
inline constexpr char planProposals[] = "planProposals";
inline constexpr char continuedFrom[] = "continuedFrom";
inline constexpr char clearedFrom[] = "clearedFrom";

// A conversation's place in its agent's own sessions.
inline constexpr char forkFrom[] = "forkFrom";
inline constexpr char forkAt[] = "forkAt";
inline constexpr char claudeStarted[] = "claudeStarted";
inline constexpr char spawnedBy[] = "spawnedBy";
inline constexpr char agentModel[] = "agentModel";
inline constexpr char droppedHelpers[] = "droppedHelpers";

// The records a conversation keeps of its flows: the plan card (`plan`), the subtask offers,
// the plans the agent proposed, a compare's side (`compare`), a handoff (`handoff`) and what
// a restart came from (`restartOf`).
inline constexpr char targetId[] = "targetId";
inline constexpr char destination[] = "destination";
inline constexpr char childId[] = "childId";
inline constexpr char prompt[] = "prompt";
inline constexpr char reason[] = "reason";
inline constexpr char permission[] = "permission";
inline constexpr char decisions[] = "decisions";
inline constexpr char mode[] = "mode";
inline constexpr char with[] = "with";
inline constexpr char state[] = "state";
inline constexpr char remove[] = "remove";
inline constexpr char verdict[] = "verdict";
inline constexpr char to[] = "to";
inline constexpr char doneAt[] = "doneAt";
inline constexpr char archiveError[] = "archiveError";
inline constexpr char sourceId[] = "sourceId";
inline constexpr char messageId[] = "messageId";
inline constexpr char requestId[] = "requestId";

// A conversation's work copy (`worktree`).
inline constexpr char port[] = "port";

// A message.
inline constexpr char role[] = "role";
inline constexpr char at[] = "at";
inline constexpr char output[] = "output";
inline constexpr char label[] = "label";
inline constexpr char streaming[] = "streaming";
inline constexpr char clientId[] = "clientId";
inline constexpr char questions[] = "questions";
inline constexpr char korean[] = "korean";
inline constexpr char agents[] = "agents";
inline constexpr char server[] = "server";
inline constexpr char summaryParts[] = "summaryParts";

// A queue entry.
inline constexpr char from[] = "from";
inline constexpr char deviceId[] = "deviceId";
inline constexpr char attachments[] = "attachments";
inline constexpr char skill[] = "skill";

// A work run.
inline constexpr char lastObservedAt[] = "lastObservedAt";
inline constexpr char afterMessageId[] = "afterMessageId";
inline constexpr char userMessageId[] = "userMessageId";
inline constexpr char messageIndex[] = "messageIndex";
inline constexpr char phase[] = "phase";
inline constexpr char outcome[] = "outcome";
inline constexpr char stopRequested[] = "stopRequested";
inline constexpr char timingIncomplete[] = "timingIncomplete";
inline constexpr char loggedAt[] = "loggedAt";

// An attachment (`sessionId`: the conversation whose uploads folder holds its file).
inline constexpr char sessionId[] = "sessionId";
inline constexpr char name[] = "name";
inline constexpr char mime[] = "mime";
inline constexpr char image[] = "image";
inline constexpr char path[] = "path";

// A device (its name is its `label`, as a tool message's description is).
inline constexpr char admin[] = "admin";
inline constexpr char named[] = "named";
inline constexpr char computer[] = "computer";
inline constexpr char expires[] = "expires";
inline constexpr char usedAt[] = "usedAt";
inline constexpr char hash[] = "hash";
inline constexpr char push[] = "push";

}  // namespace brevant::key
