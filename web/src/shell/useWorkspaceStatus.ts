import { useEffect, useState } from "react";
import { isInShell } from "../ipc/shell";
import { fetchFoundationStatus } from "../ipc/statusClients";

export type WorkspaceStatus = "checking" | "outside-shell" | "connected" | "failed";

// The workspace behind the window, checked once: it tells whether the
// backend answers at all.
export function useWorkspaceStatus() {
  const [workspaceRoot, setWorkspaceRoot] = useState("");
  const [workspace, setWorkspace] = useState<WorkspaceStatus>(() => (isInShell() ? "checking" : "outside-shell"));
  useEffect(() => {
    if (!isInShell()) return;
    let alive = true;
    fetchFoundationStatus().then(
      (status) => {
        if (!alive) return;
        setWorkspaceRoot(typeof status?.rootPath === "string" ? status.rootPath : "");
        setWorkspace("connected");
      },
      () => alive && setWorkspace("failed"),
    );
    return () => {
      alive = false;
    };
  }, []);
  return { workspace, workspaceRoot };
}
