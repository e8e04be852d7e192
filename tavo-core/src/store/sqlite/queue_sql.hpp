// The job queue's upsert, shared by enqueueing and the level-1 result's follow-up job.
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

}  // namespace tavo_core::store::sqlite
