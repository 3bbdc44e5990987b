import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { exposeBridgeForAutomation } from "./ipc";
import "./editor/register";
import "./notes/register";
import "./wiki/register";
import "./core/register";
import "./capture/register";
import "./dialogue/register";

// Mounts the application over the start page's frame; the shell replaces the
// frame's markup whole on its first render.
export function startApp(): void {
  exposeBridgeForAutomation();

  const root = document.getElementById("root");
  if (root === null) throw new Error("root element not found");

  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
