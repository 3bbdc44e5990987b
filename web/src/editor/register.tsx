import { lazy, Suspense } from "react";
import { registerScreen } from "../shell/registry";
import type { ShellPanelProps } from "../shell/services";

// The editor and its Markdown grammars load the first time the screen shows.
const EditorWorkspace = lazy(() => import("./EditorWorkspace"));

function TextEditorEntry(props: ShellPanelProps) {
  return (
    <Suspense fallback={null}>
      <EditorWorkspace {...props} />
    </Suspense>
  );
}

registerScreen("textEditor", TextEditorEntry);
