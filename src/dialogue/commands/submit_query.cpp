/*
 * Takes one chat query from settings to finished answer, then starts the ingest that may follow
 * it. The command loads settings, models and the schema text, cleans the mentioned ids and runs
 * the turn behind a gate. It then sends started, the answer as one delta and finished to the
 * channel, in that order. When the turn says an ingest is due, an order with the needed values
 * goes to a detached thread, which opens its own database and builds its own stores.
 */
#include "dialogue/commands/submit_query.hpp"

#include <set>

#include "dialogue/application/handle_query.hpp"
#include "dialogue/application/incremental_ingest.hpp"
#include "dialogue/commands/conversation_log_runners.hpp"
#include "dialogue/commands/dialogue_runtime.hpp"
#include "dialogue/infrastructure/sqlite_conversation_log_repository.hpp"
#include "dialogue/infrastructure/sqlite_dialogue_history_writer.hpp"
#include "dialogue/infrastructure/sqlite_session_repository.hpp"
#include "shared/domain/clock.hpp"
#include "shared/domain/concept_id.hpp"
#include "shared/domain/diagnostics.hpp"
#include "shared/domain/unicode.hpp"
#include "shared/infrastructure/background_thread.hpp"
#include "workspace/domain/schema_prompt_builder.hpp"

namespace qv::dialogue {

namespace {

using shared::CommandResult;

std::unexpected<std::string> code_of(const shared::DomainError& error) {
  return shared::command_error(error);
}

// Compares against ASCII ranges directly, so the result does not depend on the locale and bytes of
// multi-byte characters are refused.
bool is_source_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

// Ids that do not form a valid concept id are left out and do not fail the query.
std::vector<std::string> clean_mentioned_concept_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> kept;
  std::set<std::string, std::less<>> seen;
  for (const auto& id : ids) {
    std::string trimmed(shared::trim_white_space(id));
    if (!shared::ConceptId::try_new(trimmed)) continue;
    // The set takes a copy, so the string can still be moved into the list afterwards. The first
    // occurrence decides the position.
    if (seen.insert(trimmed).second) kept.push_back(std::move(trimmed));
  }
  return kept;
}

std::vector<std::string> clean_mentioned_source_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> kept;
  std::set<std::string, std::less<>> seen;
  for (const auto& id : ids) {
    std::string trimmed(shared::trim_white_space(id));
    // The length is in bytes, which equals characters for the ids that pass, as only ASCII is
    // accepted. For example " s1 ", "s/2" and "s1" give just "s1": the second has a slash and the
    // third is a duplicate after trimming.
    if (trimmed.empty() || trimmed.size() > 128) continue;
    bool valid = true;
    for (const char c : trimmed) valid = valid && is_source_id_byte(c);
    if (!valid) continue;
    if (seen.insert(trimmed).second) kept.push_back(std::move(trimmed));
  }
  return kept;
}

std::string stream_send_error_code(const llm::LlmProviderError& error) {
  // By the kind of failure: the text of a provider's failure is the
  // service's or the transport's own and says nothing reliable about it (a
  // stream that could not be read is no file-system failure).
  return llm::provider_error_code(error);
}

CommandResult<void> submit_query_on_blocking_thread(const SubmitQueryArguments& arguments,
                                                    const SubmitQueryEnvironment& environment,
                                                    llm::LlmStreamEventSink& channel) {
  auto config = environment.settings.load();
  if (!config) return code_of(config.error());
  const auto parameters = scoring::ScoringParameters::from_settings(
      config->act_r_decay, config->importance_weight_retrieval, config->importance_weight_storage);
  if (!parameters) return code_of(parameters.error());

  const auto provider = environment.providers.traits(*config);
  // Two models are loaded from the same settings: the conversation one answers this turn, the
  // background one serves the extraction that may follow.
  auto streaming = environment.providers.load_streaming(*config, llm::LlmModelRole::Conversation);
  if (!streaming) return code_of(streaming.error());
  auto plain = environment.providers.load(*config, llm::LlmModelRole::Background);
  if (!plain) return code_of(plain.error());
  const auto locale = llm::llm_locale(config->locale);
  // Shared ownership lets the background ingest keep the runtime, and the plain provider inside
  // it, after this call has returned.
  auto runtime =
      std::make_shared<DialogueRuntime>(std::move(*streaming), std::move(*plain), provider.kind,
                                        DialogueRuntimeSettings{config->incremental_ingest_threshold, locale});

  const auto schema_text = environment.schema.load_text(environment.layout);
  if (!schema_text) return code_of(schema_text.error());
  // Only these two sections go into the turn's prompt; the whole schema text is kept for the
  // extraction in the background.
  const auto schema_prompt = workspace::SchemaPromptBuilder::from_workspace_schema(*schema_text)
                                 .render({workspace::WorkspaceSchemaSectionKind::WorkspaceDescription,
                                          workspace::WorkspaceSchemaSectionKind::DialogueMemoryPolicy});

  const SqliteSessionRepository sessions(environment.database);
  const auto stores = environment.make_stores(environment.layout, environment.database);
  const SqliteDialogueHistoryWriter history(environment.database, stores->score_updater(), *parameters);
  // The turn gets this gate and not the channel, so that raw stream events other than started and
  // the first error do not reach the page.
  DialogueTurnEventGate gate(channel);

  HandleDialogueQueryRequest request;
  request.query = arguments.query;
  request.mentioned_concept_ids =
      clean_mentioned_concept_ids(arguments.mentioned_concept_ids.value_or(std::vector<std::string>{}));
  request.mentioned_source_ids =
      clean_mentioned_source_ids(arguments.mentioned_source_ids.value_or(std::vector<std::string>{}));
  request.session_id = arguments.session_id;
  request.workspace_schema_prompt = schema_prompt;
  request.now = shared::system_clock().now();
  request.locale = locale;
  // Copied because the request is moved into the turn below, and the ingest order needs the same
  // time later.
  const auto now = request.now;
  // A query of white space alone ends here, before the model is asked, and sends no event on the
  // channel. The test uses the trimmed text, but the request carries the query as typed.
  if (shared::trim_white_space(arguments.query).empty())
    return std::unexpected(std::string("validation.dialogue_query.empty"));

  const DialogueTurnPorts ports{sessions,       stores->scores(),
                                stores->wiki(), stores->mentioned_sources(),
                                history,        config->incremental_ingest_threshold,
                                provider.kind,  provider.keeps_native_session};
  auto result = handle_dialogue_query(*runtime, ports, std::move(request), gate);
  if (!result) {
    const std::string code = shared::sanitize_domain_error(result.error());
    // A page that stopped listening misses the error event; the reply below still carries the code.
    if (!gate.error_sent()) (void)channel.send(llm::LlmStreamError{code});
    return std::unexpected(code);
  }

  // A turn may end without a started event from the stream. This call puts one in front of the
  // answer, and does nothing when one was already sent.
  if (auto sent = gate.ensure_started_for_provider(result->provider_kind); !sent) {
    return std::unexpected(stream_send_error_code(sent.error()));
  }
  // Goes straight to the channel, since the gate would drop text and finish events. An empty
  // answer sends no delta, so the page gets started and then finished.
  if (!result->answer_text.empty()) {
    if (auto sent = channel.send(llm::LlmStreamTextDelta{result->answer_text}); !sent) {
      return std::unexpected(stream_send_error_code(sent.error()));
    }
  }
  if (auto sent = channel.send(llm::LlmStreamFinished{result->finish_reason, result->usage}); !sent) {
    return std::unexpected(stream_send_error_code(sent.error()));
  }

  // Reached only after the finish event was sent; an earlier send failure returns without starting
  // an ingest.
  if (result->incremental_ingest_due) {
    // The answer is the user's; the log and its extraction (a model call of
    // its own) follow in the background, so the turn ends here.
    spawn_incremental_ingest(IncrementalIngestOrder{
        environment.layout, environment.database.path(), environment.dispatch, environment.make_stores,
        environment.make_extraction, *parameters, *schema_text, locale, std::move(runtime), result->session_id, now});
  }
  return {};
}

// Nobody waits for this run, so failures are reported as diagnostics and do not come back to the
// query. It can be called directly as well as on the thread below.
void run_incremental_ingest(const IncrementalIngestOrder& order) {
  auto database = shared::AppDatabase::initialize(order.database_file);
  if (!database) {
    shared::report("failed to run incremental ingest after submit_query: {}",
                   shared::sanitize_domain_error(database.error()));
    return;
  }
  // The order of these locals matters: each later object works through earlier ones, and
  // destruction in reverse keeps the database and stores alive until their users are gone.
  const SqliteSessionRepository sessions(*database);
  const auto stores = order.make_stores(order.layout, *database);
  const SqliteConversationLogRepository logs(*database, stores->save_data_source());
  const auto log_extraction = order.make_extraction(order.layout, *database, *order.provider, order.parameters,
                                                    order.schema_text, order.locale);
  // The dispatch state comes from the order, so this run sees logs that are claimed through the
  // same state elsewhere and leaves them alone.
  const SqliteConversationLogConceptExtractionRunner extraction(
      {stores->data_sources(), sessions, logs, *log_extraction, order.dispatch});
  const SqliteIncrementalIngestRunner ingest(sessions, logs, extraction);
  if (auto ingested = ingest.ingest(order.session_id, order.now); !ingested) {
    shared::report("failed to run incremental ingest after submit_query: {}",
                   shared::sanitize_domain_error(ingested.error()));
  }
}

void spawn_incremental_ingest(IncrementalIngestOrder order) {
  // The closure owns the order, so what it holds stays alive for the whole run, however soon the
  // command returns.
  shared::spawn_detached("dialogue-ingest", [order = std::move(order)] { run_incremental_ingest(order); });
}

}  // namespace qv::dialogue
