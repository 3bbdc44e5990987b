#include "extraction/application/prompt_concept_budget.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace qv::extraction {

namespace {

// Keys, quotes, commas and indentation of one entry of the list.
constexpr std::size_t kEntryOverheadBytes = 64;

std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '-' || c == '_') c = ' ';
  }
  return out;
}

bool word_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || std::isalnum(u) != 0;
}

// Whether `needle` occurs in `haystack` not inside a longer word.
bool names_word(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return false;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) {
    const std::size_t end = at + needle.size();
    const bool starts = at == 0 || !word_char(haystack[at - 1]) || !word_char(needle.front());
    const bool ends = end == haystack.size() || !word_char(haystack[end]) || !word_char(needle.back());
    if (starts && ends) return true;
  }
  return false;
}

}  // namespace

std::size_t prompt_concept_bytes(const llm::LlmConceptSummary& summary) {
  return summary.concept_id.size() + summary.name.size() + summary.description.size() + kEntryOverheadBytes;
}

std::vector<llm::LlmConceptSummary> choose_prompt_concepts(std::vector<PromptConceptCandidate> candidates,
                                                           std::string_view source_text, std::size_t budget_bytes) {
  const std::string source = folded(source_text);
  struct Ranked {
    bool named = false;
    PromptConceptCandidate* candidate = nullptr;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(candidates.size());
  for (auto& candidate : candidates) {
    bool named = names_word(source, folded(candidate.summary.name));
    for (std::size_t i = 0; !named && i < candidate.aliases.size(); ++i) {
      named = names_word(source, folded(candidate.aliases[i]));
    }
    ranked.push_back({named, &candidate});
  }
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.named != b.named) return a.named;
    const auto& x = *a.candidate;
    const auto& y = *b.candidate;
    if (x.importance != y.importance) return x.importance > y.importance;
    if (x.summary.name != y.summary.name) return x.summary.name < y.summary.name;
    return x.summary.concept_id < y.summary.concept_id;
  });
  std::vector<llm::LlmConceptSummary> chosen;
  std::size_t used = 0;
  for (const auto& entry : ranked) {
    const std::size_t bytes = prompt_concept_bytes(entry.candidate->summary);
    if (used + bytes > budget_bytes) continue;
    used += bytes;
    chosen.push_back(std::move(entry.candidate->summary));
  }
  return chosen;
}

}  // namespace qv::extraction
