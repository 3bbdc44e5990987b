import { useEffect, useState } from "react";
import { invoke, isInShell } from "./ipc";

interface FoundationStatus {
  rootPath?: string;
  summary?: string;
}

export type BackendState =
  | { kind: "checking" }
  | { kind: "outside-shell" }
  | { kind: "connected"; detail: string }
  | { kind: "failed"; detail: string };

export function describeFailure(error: unknown): string {
  if (typeof error === "string" && error.trim() !== "") return error.trim();
  if (error instanceof Error && error.message.trim() !== "") return error.message.trim();
  return "the backend did not answer";
}

// The empty application frame. It asks the backend for the workspace status
// once, which proves the whole road from page to command handler and back.
export function App() {
  const [backend, setBackend] = useState<BackendState>(() =>
    isInShell() ? { kind: "checking" } : { kind: "outside-shell" },
  );

  useEffect(() => {
    if (!isInShell()) return;
    let current = true;
    invoke<FoundationStatus>("filesystem_foundation_status").then(
      (status) => {
        if (current) setBackend({ kind: "connected", detail: status?.rootPath ?? "" });
      },
      (error: unknown) => {
        if (current) setBackend({ kind: "failed", detail: describeFailure(error) });
      },
    );
    return () => {
      current = false;
    };
  }, []);

  return (
    <div className="app-frame" data-backend={backend.kind}>
      <header className="app-frame__title">quorvellin</header>
      <main className="app-frame__content" />
      <footer className="app-frame__status" data-testid="backend-status">
        {backend.kind === "checking" && "Connecting to the backend…"}
        {backend.kind === "outside-shell" && "Running outside the window shell."}
        {backend.kind === "connected" && `Workspace: ${backend.detail}`}
        {backend.kind === "failed" && `Backend: ${backend.detail}`}
      </footer>
    </div>
  );
}
