/*
 * Writes the thread views as JSON replies through to_json overloads, which nlohmann::json finds by
 * argument type. Both replies are built from the same summary object, and the single-thread reply
 * adds its messages at the end. The ordered JSON type keeps keys in insertion order, so the order
 * of the assignments is the order in the reply.
 */
#include "revision/commands/revision_request_dto.hpp"

namespace qv::revision::commands {

namespace {

using Json = nlohmann::ordered_json;

// An absent time becomes an explicit null, so that its key stays in the reply.
Json optional_time(const std::optional<shared::Timestamp>& time) {
  if (!time) return nullptr;
  return time->to_string();
}

Json outcome_json(const std::optional<RevisionAppliedOutcomeView>& outcome) {
  if (!outcome) return nullptr;
  Json json = Json::object();
  json["handoffId"] = outcome->handoff_id;
  json["appliedSummary"] = outcome->applied_summary;
  json["rationaleSummary"] = outcome->rationale_summary;
  json["proposedBy"] = outcome->proposed_by;
  json["createdAt"] = outcome->created_at.to_string();
  json["appliedAt"] = optional_time(outcome->applied_at);
  // Both arms are wrapped in Json because the conditional operator needs one common type for text
  // and null.
  json["previousBody"] = outcome->previous_body ? Json(*outcome->previous_body) : Json(nullptr);
  return json;
}

void put_summary(Json& json, const RevisionRequestThreadSummary& summary) {
  // Replaces whatever the value held, so a caller must add its own keys after this call.
  json = Json::object();
  json["threadId"] = summary.thread_id;
  json["conceptId"] = summary.concept_id.as_str();
  json["status"] = std::string(as_str(summary.status));
  json["createdAt"] = summary.created_at.to_string();
  json["updatedAt"] = summary.updated_at.to_string();
  json["closedAt"] = optional_time(summary.closed_at);
  json["pendingHandoffId"] = summary.pending_handoff_id ? Json(*summary.pending_handoff_id) : Json(nullptr);
  json["retryable"] = summary.retryable;
  json["latestMessagePreview"] = summary.latest_message ? Json(*summary.latest_message) : Json(nullptr);
  json["messageCount"] = summary.message_count;
  json["appliedOutcome"] = outcome_json(summary.applied_outcome);
  json["failureCode"] = summary.failure_code ? Json(*summary.failure_code) : Json(nullptr);
}

}  // namespace

void to_json(Json& json, const RevisionRequestThreadSummaryDto& dto) {
  put_summary(json, dto.summary);
}

void to_json(Json& json, const RevisionRequestThreadDto& dto) {
  put_summary(json, dto.result.summary);
  // Starts as an array, so a thread without messages yields an empty list and not null.
  Json messages = Json::array();
  for (const auto& message : dto.result.messages) {
    Json item = Json::object();
    item["messageId"] = message.message_id;
    item["threadId"] = message.thread_id;
    item["authorRole"] = std::string(as_str(message.author_role));
    item["body"] = message.body;
    item["createdAt"] = message.created_at.to_string();
    messages.push_back(std::move(item));
  }
  json["messages"] = std::move(messages);
}

}  // namespace qv::revision::commands
