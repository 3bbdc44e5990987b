#include "extraction/application/prompt_concept_budget.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace qv::extraction {

namespace {

// Keys, quotes, commas and indentation of one entry of the list.
constexpr std::size_t kEntryOverheadBytes = 64;
// Concepts read from the importance order at a time.
constexpr std::size_t kImportancePageRows = 256;

// ASCII letters lowercased and '-' and '_' read as spaces, byte for byte: the
// folding the catalog's indexes hold, whatever the locale.
std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (c == '-' || c == '_') {
      c = ' ';
    }
  }
  return out;
}

bool word_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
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

  // Every word of the source, once, in byte order.
  std::vector<std::string> words() const {
    std::vector<std::string> out;
    out.reserve(starts_.size());
    for (const auto& [word, _] : starts_) out.emplace_back(word);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Whether `name` or one of `aliases` occurs in the source.
  bool names_any(std::string_view name, const std::vector<std::string>& aliases) const {
    return names(name) || std::any_of(aliases.begin(), aliases.end(), [&](const auto& alias) { return names(alias); });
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

// The order of the list after the named concepts come first.
bool ranks_before(const PromptConceptCandidate& x, const PromptConceptCandidate& y) {
  if (x.importance != y.importance) return x.importance > y.importance;
  if (x.summary.name != y.summary.name) return x.summary.name < y.summary.name;
  return x.summary.concept_id < y.summary.concept_id;
}

// The chosen concepts: each one offered is taken when it still fits.
class PromptBudget {
 public:
  explicit PromptBudget(std::size_t budget_bytes) : budget_bytes_(budget_bytes) {}

  void offer(llm::LlmConceptSummary& summary) {
    const std::size_t bytes = prompt_concept_bytes(summary);
    if (used_ + bytes > budget_bytes_) return;
    used_ += bytes;
    chosen_.push_back(std::move(summary));
  }

  std::size_t room() const { return budget_bytes_ - used_; }
  std::vector<llm::LlmConceptSummary> chosen() && { return std::move(chosen_); }

 private:
  std::size_t budget_bytes_;
  std::size_t used_ = 0;
  std::vector<llm::LlmConceptSummary> chosen_;
};

PromptConceptCandidate candidate_of(knowledge::PromptConceptEntry& entry) {
  return {{std::move(entry.concept_id), std::move(entry.name), std::move(entry.description)},
          std::move(entry.aliases),
          entry.importance};
}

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
    ranked.push_back({source.names_any(candidate.summary.name, candidate.aliases), &candidate});
  }
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.named != b.named) return a.named;
    return ranks_before(*a.candidate, *b.candidate);
  });
  PromptBudget budget(budget_bytes);
  for (const auto& entry : ranked) budget.offer(entry.candidate->summary);
  return std::move(budget).chosen();
}

shared::Result<std::vector<llm::LlmConceptSummary>> choose_prompt_concepts(
    const knowledge::PromptConceptCatalog& catalog, std::string_view source_text, std::size_t budget_bytes) {
  const SourceWords source(source_text);
  std::vector<PromptConceptCandidate> named;
  for (auto& entry : QV_TRY(catalog.find_by_leading_words(source.words()))) {
    if (source.names_any(entry.name, entry.aliases)) named.push_back(candidate_of(entry));
  }
  std::sort(named.begin(), named.end(), ranks_before);
  std::unordered_set<std::string> named_ids;
  PromptBudget budget(budget_bytes);
  for (auto& candidate : named) {
    named_ids.insert(candidate.summary.concept_id);
    budget.offer(candidate.summary);
  }

  // The others, in importance order, while the smallest concept still fits.
  const auto smallest = QV_TRY(catalog.smallest_text_bytes());
  std::optional<knowledge::PromptConceptPosition> after;
  while (smallest && budget.room() >= *smallest + kEntryOverheadBytes) {
    auto page = QV_TRY(catalog.list_by_importance(after, budget.room() - kEntryOverheadBytes, kImportancePageRows));
    if (page.empty()) break;
    const auto& last = page.back();
    after = knowledge::PromptConceptPosition{last.importance, last.name, last.concept_id};
    for (auto& entry : page) {
      if (named_ids.contains(entry.concept_id)) continue;
      auto candidate = candidate_of(entry);
      budget.offer(candidate.summary);
    }
    if (page.size() < kImportancePageRows) break;
  }
  return std::move(budget).chosen();
}

}  // namespace qv::extraction
