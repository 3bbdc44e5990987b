/*
 * Replaces a proposed page change with a question back to the user when their newest message asks
 * to hold the change or to look on the web first. The message is reduced to bare lower-case
 * letters and numbers, then searched for fixed Japanese and English phrases and word groups. A
 * response that is already a question passes through, and so does a proposal when no table
 * recognises the message. The wording of the replacement depends on the locale alone, not on what
 * the user wrote.
 */
#include "revision/application/revision_intent_guard.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <unicode/uchar.h>

#include "shared/domain/unicode.hpp"

namespace qv::revision {

namespace {

using namespace std::string_view_literals;

// Entries are stored in the form latest_user_normal_form produces, without spaces, punctuation or
// capitals. "Search the web" arrives as "searchtheweb"; an entry written with a space or a capital
// could never match.
constexpr std::array kWebResearchPhrases{
    "web調査"sv,    "ウェブ調査"sv,  "web検索"sv,      "ウェブ検索"sv, "インターネットで調べ"sv, "外部web"sv,
    "外部サイト"sv, "webresearch"sv, "searchtheweb"sv, "browseweb"sv,  "lookituponline"sv,       "onlineresearch"sv,
};

constexpr std::array kDeferPhrases{
    "今は書かない"sv,         "まだ書かない"sv,
    "今は反映しない"sv,       "まだ反映しない"sv,
    "今は反映不要"sv,         "まだ反映不要"sv,
    "今は更新しない"sv,       "まだ更新しない"sv,
    "今は更新不要"sv,         "まだ更新不要"sv,
    "今は編集しない"sv,       "まだ編集しない"sv,
    "今は編集不要"sv,         "まだ編集不要"sv,
    "今は適用しない"sv,       "まだ適用しない"sv,
    "今は適用不要"sv,         "まだ適用不要"sv,
    "反映はまだ"sv,           "更新はまだ"sv,
    "編集はまだ"sv,           "適用はまだ"sv,
    "反映しなくていい"sv,     "更新しなくていい"sv,
    "編集しなくていい"sv,     "方向性だけ詰めたい"sv,
    "方針だけ詰めたい"sv,     "方向性だけ決めたい"sv,
    "方針だけ決めたい"sv,     "方向性だけ相談したい"sv,
    "方針だけ相談したい"sv,   "方向性だけ掘り下げたい"sv,
    "方針だけ掘り下げたい"sv, "議論だけしたい"sv,
    "相談だけしたい"sv,       "dontapplyyet"sv,
    "donotapplyyet"sv,        "holdoffonapplying"sv,
    "dontupdateyet"sv,        "donotupdateyet"sv,
    "dontedityet"sv,          "donotedityet"sv,
    "dontwriteityet"sv,       "donotwriteityet"sv,
    "dontreflectityet"sv,     "donotreflectityet"sv,
    "notreadytoapply"sv,      "justdiscussfornow"sv,
    "onlydiscussfornow"sv,    "justrefinethedirection"sv,
    "directiononlyfornow"sv,
};
// The array takes its length from the list, so this stops the build when an entry is dropped or
// added by accident. Change the number together with the list.
static_assert(kDeferPhrases.size() == 51);

// The time, action and refusal tables work together: one hit in each counts as a deferral.
// ひとまず更新は待って hits ひとまず, 更新 and 待って, although no entry of kDeferPhrases occurs in it.
constexpr std::array kTimeWords{"今は"sv, "まだ"sv, "ひとまず"sv, "fornow"sv};
constexpr std::array kActionWords{"反映"sv,  "更新"sv,  "編集"sv,   "適用"sv, "書か"sv,
                                  "write"sv, "apply"sv, "update"sv, "edit"sv, "reflect"sv};
constexpr std::array kRefusalWords{"不要"sv,   "しない"sv, "しなくていい"sv, "なくていい"sv,
                                   "待って"sv, "やめて"sv, "notyet"sv};
constexpr std::array kDirectionWords{"方向性"sv, "方針"sv};
constexpr std::array kOnlyWords{"だけ"sv, "だけを"sv};
constexpr std::array kDirectionVerbs{"詰めたい"sv,   "決めたい"sv, "相談したい"sv, "掘り下げたい"sv,
                                     "議論したい"sv, "話したい"sv, "確認したい"sv};
// Needed because だけ is also found inside these. 方針だけでなく本文も確認したい hits 方針, だけ and 確認したい, yet the
// user wants more than the direction, so a hit here vetoes the match.
constexpr std::array kNotOnlyWords{"だけじゃなく"sv, "だけでなく"sv, "だけではなく"sv};

// Searches for substrings, since the normal form has no word boundaries left to test. The length
// is deduced, so tables of different sizes can share it.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view phrase) { return text.find(phrase) != std::string_view::npos; });
}

// The latest user message, lower-cased, with only its alphabetic and numeric characters.
std::optional<std::string> latest_user_normal_form(const std::vector<StoredRevisionRequestMessage>& messages) {
  // Searching from the back finds the newest user message, provided the messages are ordered
  // oldest first. Later messages by other authors are skipped.
  const auto latest = std::find_if(messages.rbegin(), messages.rend(), [](const auto& message) {
    return message.author_role == RevisionRequestAuthorRole::User;
  });
  if (latest == messages.rend()) return std::nullopt;
  // Lower-casing comes before filtering, and the offsets below index this lowered text. Taking
  // them into the original body would cut at wrong places wherever lower-casing changes a byte
  // length.
  const std::string lowered = shared::to_lower_full(latest->body);
  std::string normal;
  normal.reserve(lowered.size());
  shared::for_each_code_point(lowered, [&](const shared::CodePoint& point) {
    constexpr auto kNumeric = U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK;
    // Decimal digits are not alphabetic in Unicode, hence the separate category test. "Don't apply
    // yet!" becomes "dontapplyyet": the apostrophe, spaces and exclamation mark fail both tests.
    // Negative values never reach the ICU lookups.
    if (point.value >= 0 &&
        (u_hasBinaryProperty(point.value, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(point.value) & kNumeric) != 0)) {
      normal.append(lowered, point.start, point.end - point.start);
    }
    return true;
  });
  return normal;
}

// Both question tables are indexed by locale_index: English, Japanese, Spanish, Chinese. A new
// locale needs an entry at the same position in each table and a case in the switch.
constexpr std::array<std::string_view, 4> kWebResearchQuestions{
    "Understood. I will research the external web first and then use those findings to shape the next revision step. "
    "Which angle should I prioritize?",
    "了解しました。まず外部Webを調査し、その結果を踏まえて次の改訂方針を詰めます。特にどの観点を優先して調べたいですか"
    "？",
    "Entendido. Primero investigaré la web externa y usaré esos hallazgos para orientar la siguiente revisión. "
    "¿Qué ángulo debería priorizar?",
    "明白。我会先调查外部网页，再根据结果确定下一步修订方向。你希望我优先关注哪个角度？",
};
constexpr std::array<std::string_view, 4> kDeferQuestions{
    "Understood. I will not apply this to the wiki yet. Which point should we clarify next before updating it?",
    "了解しました。今はWikiへ反映せず、このまま方向性を詰めます。次にどの点を確認したいですか？",
    "Entendido. No aplicaré esto a la wiki todavía. ¿Qué punto deberíamos aclarar antes de actualizarla?",
    "明白。我暂时不会把这项改动应用到 Wiki。更新前我们应该先澄清哪一点？",
};

std::size_t locale_index(llm::LlmLocale locale) {
  switch (locale) {
    case llm::LlmLocale::En:
      return 0;
    case llm::LlmLocale::Ja:
      return 1;
    case llm::LlmLocale::Es:
      return 2;
    case llm::LlmLocale::Zh:
      return 3;
  }
  // Reached for a value outside the enumerators; it falls back to English, which keeps the index
  // within the four-entry tables.
  return 0;
}

}  // namespace

bool latest_user_reply_explicitly_requests_web_research(const std::vector<StoredRevisionRequestMessage>& messages) {
  const auto normal = latest_user_normal_form(messages);
  return normal && contains_any(*normal, kWebResearchPhrases);
}

// Tries a whole phrase first, then a time, action and refusal word together, then a wish to settle
// just the direction. One success is enough; without a user message the answer is false.
bool latest_user_reply_explicitly_defers_apply(const std::vector<StoredRevisionRequestMessage>& messages) {
  const auto normal = latest_user_normal_form(messages);
  if (!normal) return false;
  if (contains_any(*normal, kDeferPhrases)) return true;
  if (contains_any(*normal, kTimeWords) && contains_any(*normal, kActionWords) &&
      contains_any(*normal, kRefusalWords)) {
    return true;
  }
  return contains_any(*normal, kDirectionWords) && contains_any(*normal, kOnlyWords) &&
         contains_any(*normal, kDirectionVerbs) && !contains_any(*normal, kNotOnlyWords);
}

RevisionRequestResponse guard_revision_request_response_against_latest_user_intent(
    const std::vector<StoredRevisionRequestMessage>& messages, RevisionRequestResponse response,
    llm::LlmLocale locale) {
  // A question applies nothing, so it is returned before the messages are even read.
  if (std::holds_alternative<RevisionQuestion>(response)) return response;
  if (latest_user_reply_explicitly_requests_web_research(messages)) {
    // The proposal is dropped whole, including its updated body and summaries; the caller receives
    // just the question.
    return RevisionQuestion{std::string(kWebResearchQuestions[locale_index(locale)])};
  }
  if (latest_user_reply_explicitly_defers_apply(messages)) {
    return RevisionQuestion{std::string(kDeferQuestions[locale_index(locale)])};
  }
  return response;
}

}  // namespace qv::revision
