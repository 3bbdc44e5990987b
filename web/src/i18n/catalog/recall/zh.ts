import type { RecallMessageKey } from "./en";

export const recallZh: Record<RecallMessageKey, string> = {
  "screen.textEditor.recall.resultsLabel": "回想结果",
  "screen.textEditor.recall.resultsTitle": "回想结果",
  "screen.textEditor.recall.open": "打开",
  "screen.textEditor.recall.close": "关闭",
  "screen.textEditor.recall.empty": "没有找到可回想的概念。",
  "screen.textEditor.recall.unavailable.llm": "暂时无法回想。请继续编辑，稍后再试。",
  "screen.textEditor.recall.unavailable.invalidResponse": "暂时无法回想。请继续编辑，稍后再试。",
  "screen.textEditor.recall.unavailable.failed": "暂时无法回想。请继续编辑，稍后再试。",
  "screen.textEditor.recall.unavailable.fallback": "暂时无法回想。请继续编辑，稍后再试。",
  "screen.textEditor.recall.error.noSource": "回想之前请先保存这条笔记。",
  "screen.textEditor.recall.error.noContext": "回想之前，请选择文本或将光标放在某个段落中。",
};
