// The job queue's statements shared by enqueueing, releasing and the writing of level-1 results.
#pragma once

#include <string_view>

namespace tavo_core::store::sqlite {

// ?1 item, ?2 target level, ?3 priority, ?4 time. A job already there takes the new priority; a
// failed one starts over as pending, with its attempts and error cleared.
inline constexpr std::string_view kUpsertJob =
    "INSERT INTO index_queue(item_id, target_level, priority, enqueued_at)\n"
    "VALUES (?1, ?2, ?3, ?4)\n"
    "ON CONFLICT(item_id, target_level) DO UPDATE SET\n"
    "priority = excluded.priority,\n"
    "attempts = CASE WHEN state = 'failed' THEN 0 ELSE attempts END,\n"
    "last_error = CASE WHEN state = 'failed' THEN NULL ELSE last_error END,\n"
    "enqueued_at = CASE WHEN state = 'failed' THEN excluded.enqueued_at ELSE enqueued_at END,\n"
    "not_before = NULL,\n"
    "state = CASE WHEN state = 'failed' THEN 'pending' ELSE state END";

// ?1 job. Back to pending, no attempt counted: a claimed job that was not done.
inline constexpr std::string_view kReleaseJob =
    "UPDATE index_queue SET state = 'pending', started_at = NULL WHERE id = ?1";

}  // namespace tavo_core::store::sqlite
