#include "extraction/application/prompt_concept_budget.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_map>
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

// The folded source with the start of every word in it, so a name is looked up
// by its first word instead of a scan of the whole text per concept.
class SourceWords {
 public:
  explicit SourceWords(std::string_view source_text) : text_(folded(source_text)) {
    const std::string_view text(text_);
    for (std::size_t at = 0; at < text.size();) {
      if (!word_char(text[at])) {
        ++at;
        continue;
      }
      std::size_t end = at;
      while (end < text.size() && word_char(text[end])) ++end;
      starts_[text.substr(at, end - at)].push_back(at);
      at = end;
    }
  }

  // Whether `name` occurs in the source not inside a longer word.
  bool names(std::string_view name) const {
    const std::string needle = folded(name);
    if (needle.empty()) return false;
    const std::string_view text(text_);
    if (!word_char(needle.front())) return scan(needle);
    std::size_t first_end = 0;
    while (first_end < needle.size() && word_char(needle[first_end])) ++first_end;
    const auto found = starts_.find(std::string_view(needle).substr(0, first_end));
    if (found == starts_.end()) return false;
    for (const std::size_t at : found->second) {
      if (text.compare(at, needle.size(), needle) != 0) continue;
      const std::size_t end = at + needle.size();
      if (end == text.size() || !word_char(text[end]) || !word_char(needle.back())) return true;
    }
    return false;
  }

 private:
  bool scan(std::string_view needle) const {
    const std::string_view text(text_);
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
      const std::size_t end = at + needle.size();
      if (end == text.size() || !word_char(text[end]) || !word_char(needle.back())) return true;
    }
    return false;
  }

  std::string text_;
  std::unordered_map<std::string_view, std::vector<std::size_t>> starts_;
};

}  // namespace

std::size_t prompt_concept_bytes(const llm::LlmConceptSummary& summary) {
  return summary.concept_id.size() + summary.name.size() + summary.description.size() + kEntryOverheadBytes;
}

std::vector<llm::LlmConceptSummary> choose_prompt_concepts(std::vector<PromptConceptCandidate> candidates,
                                                           std::string_view source_text, std::size_t budget_bytes) {
  const SourceWords source(source_text);
  struct Ranked {
    bool named = false;
    PromptConceptCandidate* candidate = nullptr;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(candidates.size());
  for (auto& candidate : candidates) {
    bool named = source.names(candidate.summary.name);
    for (std::size_t i = 0; !named && i < candidate.aliases.size(); ++i) named = source.names(candidate.aliases[i]);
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
