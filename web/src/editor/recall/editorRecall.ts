import type { EditorView } from "@codemirror/view";
import { pickRecallContext, type RecallContext } from "./passage";

// The Recall passage at the view's main selection, or null.
export function recallContextAt(view: EditorView): RecallContext | null {
  const range = view.state.selection.main;
  return pickRecallContext(view.state.doc.toString(), range.from, range.to);
}

// Hands the passage at the selection to the screen, or tells it there is none.
export function requestRecall(view: EditorView, onRecall: (context: RecallContext) => void, onUnavailable?: () => void): void {
  const context = recallContextAt(view);
  if (context === null) onUnavailable?.();
  else onRecall(context);
}
