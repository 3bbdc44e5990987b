import type { RecallMessageKey } from "./en";

export const recallJa: Record<RecallMessageKey, string> = {
  "screen.textEditor.recall.resultsLabel": "想起の結果",
  "screen.textEditor.recall.resultsTitle": "想起の結果",
  "screen.textEditor.recall.open": "開く",
  "screen.textEditor.recall.close": "閉じる",
  "screen.textEditor.recall.empty": "想起する候補は見つかりませんでした。",
  "screen.textEditor.recall.unavailable.llm": "今は想起できません。編集を続けて、後でもう一度お試しください。",
  "screen.textEditor.recall.unavailable.invalidResponse": "今は想起できません。編集を続けて、後でもう一度お試しください。",
  "screen.textEditor.recall.unavailable.failed": "今は想起できません。編集を続けて、後でもう一度お試しください。",
  "screen.textEditor.recall.unavailable.fallback": "今は想起できません。編集を続けて、後でもう一度お試しください。",
  "screen.textEditor.recall.error.noSource": "想起の前にこのノートを保存してください。",
  "screen.textEditor.recall.error.noContext": "想起の前に、テキストを選択するか、カーソルをブロックの中に置いてください。",
};
