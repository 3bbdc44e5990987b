/*
 * Holds the English and Japanese SCHEMA.md texts and picks one of them for a locale. A locale text
 * goes into the selection, which reduces it to its language part, takes the matching resource,
 * cuts the template out from between the markers and normalises the result into a string of its
 * own. The environment functions are the other half: they find a locale text that the selection
 * can take, but neither half calls the other, so the caller joins them. The only data kept is
 * constant, so no call depends on an earlier one.
 */
#include "workspace/domain/workspace_schema_template.hpp"

#include <cstdlib>

#include "shared/domain/unicode.hpp"
#include "workspace/domain/workspace_schema.hpp"

namespace qv::workspace {

namespace {

// The newlines on both sides make this match a complete line only, and they mean that at least one
// line must come before it; the preamble of each resource is that line. A text with "\r\n" line
// ends holds no match.
constexpr std::string_view kStartMarker = "\n--- TEMPLATE START ---\n";
// No newline follows the dashes, so the marker is also found when the text stops right after it.
// Its leading newline is the one that ends the last template line, and so that newline is not part
// of the extracted body.
constexpr std::string_view kEndMarker = "\n--- TEMPLATE END ---";

// The preamble starts directly after the opening parenthesis, which gives the start marker the
// newline it needs in front. The section titles are what the schema parser recognises sections by,
// and unknown sections are ignored, so a reworded title can lose its whole section. The sample
// bullets under "Wiki custom sections" must stay inside the ~~~ fence, or they would count as
// declared sections. Quotes, backticks and parentheses need no escaping; only the closing
// parenthesis followed by the delimiter and a quote ends the literal.
constexpr std::string_view kEnglishTemplate =
    R"schema(Built-in SCHEMA.md template (English). Only the text between the markers is used.
--- TEMPLATE START ---
# SCHEMA.md

This file tells the language models that maintain this workspace how you want your knowledge organised. Its sections are injected into their prompts when concepts are extracted, levels and relationships are judged, duplicates are merged, dialogues are answered and revision requests are handled. Structures fixed by the system, such as the database schema and the value sets of relationship types and concept levels, cannot be changed here; this file only says how to use them.

## Workspace Description

Describe in one to three sentences what this workspace is for. For example:

Example: Reading notes on marketing and management, collecting the frameworks and lessons I want to apply at work.
Example: A personal journal of daily reflections, decisions and the ideas that keep coming back.

Replace the examples with a description of your own workspace.

## Concept Extraction Policy

- Keep the user's own words for propositions, principles, models and ideas; do not rephrase them into textbook language.
- Do not create concepts from generic words alone (for example "strategy" or "meeting" without a proposition attached).
- Do not normalise spelling variants; keep the wording the source uses.
- Prefer enriching an existing concept over creating a new page.
- When one source states several near-duplicate propositions, fold them into the most upstream proposition.
- Treat about 2,000 to 4,000 Japanese characters or 800 to 1,600 English words as one extraction unit. Such a unit usually yields 0 to 2 new standalone concepts, about 3 when the text is dense. Every concept beyond 3 needs a justification for why it cannot be folded into an existing concept, into a parent's body or into `folded_examples`.
- These numbers are a quality guard, not a quota: extracting nothing from a unit is fine.
- A standalone concept must be reusable in other contexts and able to carry a Definition / Context / Rationale / Evidence body.
- Before leaving an Idea without a parent, look for a concept it is `narrower_than`.
- Write `Definition` as one paragraph that defines the concept, followed by one to three explanatory paragraphs, all within the same `## Definition` section; do not add `### Explanation` or `### Details` subsections.
- Give every concept a description of one or two sentences.

Add rules specific to this workspace below.

## Level Judgment Policy

- Every concept has a `ConceptLevel`: `Theme`, `Idea` or `Example`. The level names a kind of granularity, not a depth in a tree.
- `Theme`: broad, recurring areas of concern. Themes are few (a few to a dozen in the whole workspace) and stand only at the top.
- `Idea`: a specific proposition, principle, model or claim. Ideas are chained to each other and to Themes by `narrower_than`.
- `Example`: a concrete instance such as a case, an episode, a product, a person or a figure. An Example is usually folded into its parent's body; it becomes a standalone concept only when it is reused across contexts, and then it is a leaf.
- When the workspace has no Theme yet, promote a few broad concerns that recur across sources to Theme.
- Hints: phrasing such as "in general", "the principle that" or "X is a kind of Y" points to an Idea; "for example", "in the case of" or a named event points to an Example; an area the user returns to across many sources points to a Theme.

Add rules specific to this workspace below.

## Relationship Policy

Every relationship has one of six fixed types:

- `narrower_than`: the concept is a more specific case of the other one (child to parent).
- `example_of`: the concept is a concrete example of the other one.
- `duplicate_candidate`: the two may be the same concept and should be considered for a merge.
- `similar_to`: the two are alike but remain different concepts.
- `contrasts_with`: the two stand in opposition or contrast.
- `related_to`: the two are related in some other way.

Use `related_to` only as a last resort, when none of the other types fits. `similar_to` is permanent: it is never a merge candidate. A concept may have several parents.

Add rules specific to this workspace below.

## Duplicate Judgment Policy

- Mark `duplicate_candidate` when expression, language, abbreviation or level of abstraction differ but the essence is the same.
- Keep the concepts separate and link them with `similar_to` when their perspective or emphasis differs.
- Candidates judged with high confidence are merged automatically; those in the middle range are held for review.
- After a merge, the other concept's name remains as an alias of the surviving concept.
- Examples of workspace-specific rules: "Treat PMF and product-market fit as one concept." "Keep leadership and management apart."

Add rules specific to this workspace below.

## Wiki custom sections

Every wiki page has the standard sections (Definition / Context / Rationale / Evidence / History). Here you may declare further sections that the wiki pages of this workspace should carry. Write each section heading as a top-level bullet, and the instructions for filling that section as bullets nested under it. Relationships are kept by the system and are not repeated as a Markdown related-concepts section.

Default: none (only standard sections).

The example below sits inside a fenced block, so it declares nothing; move bullets out of the block to use them.

~~~md
- Practical notes
  - How to apply the concept in everyday work, in one to three bullets.
- Open questions
  - Questions the sources leave unanswered.
- Key quotes
  - Short verbatim quotes from the user's notes, each with its source.
~~~

## Dialogue Memory Policy

- Inject the user's recurring interests (the core concepts) into the dialogue context.
- Raise the short-term weight of concepts mentioned recently in the conversation.
- When a question is ambiguous, propose one or two readings drawn from the user's past interests.
- Keep past decisions, rejected alternatives and recurring themes easy to recall.

Add rules specific to this workspace below.

## Revision Request Policy

- Answer an ambiguous request with a clarifying question instead of guessing.
- When a revision touches several concepts, summarise the impact and ask before applying it.
- Keep the existing citations and history in the revised body; relationships stay outside the Markdown.
- Cite facts or judgements that are not yet in the wiki, typically the user's own words in the request, as the source.

Add rules specific to this workspace below.
--- TEMPLATE END ---
)schema";

// Only the prose is translated. The section titles are the same English ones as in the English
// template, so both select the same section kinds, and values such as `narrower_than` or `Theme`
// keep their spelling because they name fixed types and levels. A change to a rule in one template
// has to be made in the other as well, since nothing here compares the two.
constexpr std::string_view kJapaneseTemplate =
    R"schema(Built-in SCHEMA.md template (Japanese). Only the text between the markers is used.
--- TEMPLATE START ---
# SCHEMA.md

このファイルは、このワークスペースを整理する言語モデルに、知識をどうまとめてほしいかを伝えるものです。各セクションは、概念の抽出、レベルと関係の判定、重複の統合、対話への応答、修正依頼の処理のときにプロンプトへ注入されます。データベースのスキーマや、関係タイプ・概念レベルの値の集合のようにシステムが固定している構造はここでは変更できません。このファイルで決められるのは、それらの使い方だけです。

## Workspace Description

このワークスペースが何のためのものかを 1〜3 文で書いてください。例：

例：マーケティングと経営に関する読書メモ。仕事で使いたいフレームワークと教訓を集める。
例：日々の振り返り、決めたこと、繰り返し浮かぶ考えを記録する個人の日記。

例を、このワークスペース自身の説明に書き換えてください。

## Concept Extraction Policy

- 命題・原則・モデル・アイデアは、ユーザー自身の言葉を保って書く。教科書的な言い回しに置き換えない。
- 一般的な語だけから概念を作らない（命題を伴わない「戦略」「会議」など）。
- 表記ゆれを正規化しない。ソースの言い回しをそのまま残す。
- 新しいページを作るより、既存の概念を充実させることを優先する。
- 一つのソースにほぼ同じ命題が複数あるときは、最も上流の命題にまとめる。
- 日本語でおよそ 2,000〜4,000 字、英語でおよそ 800〜1,600 語を一つの抽出単位とする。一単位から生まれる独立した新しい概念は通常 0〜2 個、内容が濃いときでも 3 個程度とする。3 個を超える概念には、それぞれ既存の概念・親概念の本文・`folded_examples` にまとめられない理由が必要である。
- これらの数は品質のための目安であり、ノルマではない。一単位から何も抽出しなくてもよい。
- 独立した概念は、他の文脈でも再利用でき、Definition / Context / Rationale / Evidence の本文を持てるものに限る。
- Idea を親なしのままにする前に、`narrower_than` で結べる親概念を探す。
- `Definition` は、概念を定義する段落一つと、それに続く説明の段落 1〜3 個で書き、すべて同じ `## Definition` セクションに収める。`### Explanation` や `### Details` の小見出しは作らない。
- すべての概念に 1〜2 文の説明（description）を付ける。

このワークスペース固有のルールは以下に追記してください。

## Level Judgment Policy

- すべての概念は `ConceptLevel`（`Theme`・`Idea`・`Example`）を持つ。レベルは粒度の種類を表すもので、木構造の深さではない。
- `Theme`：繰り返し現れる広い関心領域。ワークスペース全体で数個〜十数個と少なく、最上位にだけ置く。
- `Idea`：具体的な命題・原則・モデル・主張。Idea どうし、また Theme とは `narrower_than` でつなぐ。
- `Example`：事例・エピソード・製品・人物・数値などの具体例。通常は親概念の本文にまとめる。複数の文脈で再利用されるときだけ独立した概念にし、その場合は末端（葉）とする。
- ワークスペースに Theme がまだないときは、複数のソースに繰り返し現れる広い関心事をいくつか Theme に格上げする。
- 目安：「一般に」「〜という原則」「X は Y の一種」といった表現は Idea、「たとえば」「〜の場合」や名前の付いた出来事は Example、多くのソースでユーザーが立ち返る領域は Theme を示す。

このワークスペース固有のルールは以下に追記してください。

## Relationship Policy

関係には、次の六つの固定されたタイプのいずれかを付ける。

- `narrower_than`：一方が他方のより具体的な場合である（子から親へ）。
- `example_of`：一方が他方の具体例である。
- `duplicate_candidate`：二つが同じ概念かもしれず、統合を検討すべきである。
- `similar_to`：似ているが、別の概念として扱う。
- `contrasts_with`：対立している、または対照をなす。
- `related_to`：それ以外のかたちで関連している。

`related_to` は、ほかのどのタイプも当てはまらないときの最後の手段としてだけ使う。`similar_to` は恒久的な関係であり、統合の候補にはならない。一つの概念が複数の親を持ってもよい。

このワークスペース固有のルールは以下に追記してください。

## Duplicate Judgment Policy

- 表現・言語・略語・抽象度が違っても本質が同じなら `duplicate_candidate` とする。
- 視点や強調点が違うときは別の概念のままにし、`similar_to` で結ぶ。
- 確信度の高い候補は自動的に統合し、中程度のものはレビューのために保留する。
- 統合のあと、もう一方の概念の名前は残った概念の別名（エイリアス）になる。
- ワークスペース固有のルールの例：「PMF とプロダクトマーケットフィットは同じ概念として扱う」「リーダーシップとマネジメントは分けておく」。

このワークスペース固有のルールは以下に追記してください。

## Wiki custom sections

Wiki ページには必ず標準セクション（Definition / Context / Rationale / Evidence / History）があります。ここでは、このワークスペースの Wiki ページに追加したいセクションを宣言できます。セクションの見出しをトップレベルの箇条書きで、その書き方の指示をその下にネストした箇条書きで書いてください。関係はシステムが保持するので、Markdown の関連概念セクションとして繰り返し書くことはしません。

Default: none (only standard sections).

次の例はフェンスブロックの中にあるため、何も宣言しません。使うときは箇条書きをブロックの外に移してください。

~~~md
- 実践メモ
  - この概念を日々の仕事でどう使うかを 1〜3 個の箇条書きで書く。
- 未解決の問い
  - ソースが答えていない問いを挙げる。
- 印象的な引用
  - ユーザーのメモからの短い引用を、出典とともに載せる。
~~~

## Dialogue Memory Policy

- ユーザーが繰り返し関心を寄せる事柄（コア概念）を対話のコンテキストに注入する。
- 会話の中で最近言及された概念の短期的な重みを上げる。
- 質問が曖昧なときは、過去の関心から考えられる解釈を一つか二つ提案する。
- 過去の決定、退けた選択肢、繰り返し現れるテーマを思い出しやすくしておく。

このワークスペース固有のルールは以下に追記してください。

## Revision Request Policy

- 曖昧な依頼には、推測せずに確認の質問で答える。
- 修正が複数の概念に及ぶときは、影響をまとめて示し、適用する前に確認する。
- 修正後の本文でも既存の引用と変遷を残す。関係は Markdown の外で扱う。
- Wiki にまだない事実や判断（典型的には依頼に書かれたユーザー自身の言葉）は、出典として明記する。

このワークスペース固有のルールは以下に追記してください。
--- TEMPLATE END ---
)schema";

// The characters that can end the language part: "ja_JP", "ja-JP", "ja.UTF-8" and "ja@x" all give
// "ja". A text without any of them is taken as a language in full.
bool is_language_separator(char c) {
  return c == '-' || c == '.' || c == '@' || c == '_';
}

}  // namespace

// The view refers to static storage and stays valid for the whole run. It still carries the
// preamble and both markers, so it has to go through extract_schema_template before use.
std::string_view english_schema_template_resource() {
  return kEnglishTemplate;
}
std::string_view japanese_schema_template_resource() {
  return kJapaneseTemplate;
}

// Copies nothing: the result points into the resource, which must outlive it. For "intro\n---
// TEMPLATE START ---\n\nA\n--- TEMPLATE END ---\n" the body between the markers is "\nA", and "A"
// is returned.
std::string_view extract_schema_template(std::string_view resource) {
  const size_t start = resource.find(kStartMarker);
  // Without a start marker the text counts as a bare template and comes back whole, with its outer
  // blank lines kept.
  if (start == std::string_view::npos) return resource;
  const size_t body_start = start + kStartMarker.size();
  // Searching from the body onwards ignores an end marker that stands in the preamble; the first
  // one after the start marker closes the template.
  const size_t end = resource.find(kEndMarker, body_start);
  // A missing end marker is no error: the rest of the text is the template, and the trimming below
  // is not applied to it.
  if (end == std::string_view::npos) return resource.substr(body_start);
  // Blank lines next to the markers are dropped from both ends. Only "\n" is removed, so
  // indentation or trailing spaces on the outer lines survive.
  std::string_view body = resource.substr(body_start, end - body_start);
  while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  return body;
}

// Has no failure result: whatever is not recognised as Japanese gets the English template. "JA-jp"
// is cut at "-" to "JA", lower-cased to "ja" and so selects Japanese.
std::string select_schema_template_for_locale(std::string_view locale) {
  const std::string_view trimmed = shared::trim_white_space(locale);
  bool japanese = false;
  // These names carry no language, so English stands without a look at the letters. "C.UTF-8" does
  // pass this test, but its language part is "c" and the outcome is the same. The lower-casing
  // covers A to Z by hand, so the locale the process runs under has no influence on it.
  if (!trimmed.empty() && trimmed != "C" && trimmed != "POSIX") {
    std::string language;
    for (char c : trimmed) {
      if (is_language_separator(c)) break;
      language += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    // The whole language part must match: "jam" and "japanese" select English, and so does "_JP",
    // whose language part is empty.
    japanese = language == "ja";
  }
  // Extraction took off the newlines at the end of the body; normalisation puts exactly one back
  // and returns an owned string, so the caller does not depend on the resource.
  return normalize_schema_body(
      extract_schema_template(japanese ? japanese_schema_template_resource() : english_schema_template_resource()));
}

// The lookup may return null for a variable that is not set. Its pointer is used only until the
// next lookup or the return, because the chosen value is copied. An empty std::function throws
// when it is called.
std::optional<std::string> environment_locale(const std::function<const char*(const char*)>& lookup) {
  // The order is the precedence: the first usable value wins and later variables are not looked
  // up.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = lookup(name);
    // The null test has to come first, because the UTF-8 check needs a real string. A value that
    // is not valid UTF-8 is passed over like an unset one instead of failing the search.
    if (value == nullptr || !shared::is_valid_utf8(value)) continue;
    const std::string_view trimmed = shared::trim_white_space(value);
    // Such a value does not end the search: with LC_ALL=C and LANG=ja_JP.UTF-8 the result is
    // "ja_JP.UTF-8". The comparison is exact, so "C.UTF-8" is returned as a locale.
    if (trimmed.empty() || trimmed == "C" || trimmed == "POSIX") continue;
    return std::string(trimmed);
  }
  return std::nullopt;
}

// Reads the environment afresh on each call and caches nothing. std::getenv is not protected
// against another thread changing the environment at the same time, so call this while none does.
std::optional<std::string> current_environment_locale() {
  return environment_locale([](const char* name) { return std::getenv(name); });
}

}  // namespace qv::workspace
