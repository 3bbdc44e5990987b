// The English texts of Recall in the editor (its menu item and footer text live in the main catalogue).
export const recallEn = {
  "screen.textEditor.recall.resultsLabel": "Recall Results",
  "screen.textEditor.recall.resultsTitle": "Recall Results",
  "screen.textEditor.recall.open": "Open",
  "screen.textEditor.recall.close": "Close",
  "screen.textEditor.recall.empty": "No recall candidates found.",
  "screen.textEditor.recall.unavailable.llm": "Recall unavailable. Keep editing and try again later.",
  "screen.textEditor.recall.unavailable.invalidResponse": "Recall unavailable. Keep editing and try again later.",
  "screen.textEditor.recall.unavailable.failed": "Recall unavailable. Keep editing and try again later.",
  "screen.textEditor.recall.unavailable.fallback": "Recall unavailable. Keep editing and try again later.",
  "screen.textEditor.recall.error.noSource": "Save this note before Recall.",
  "screen.textEditor.recall.error.noContext": "Select text or place the cursor inside a block before Recall.",
} as const;

export type RecallMessageKey = keyof typeof recallEn;
