import { invoke } from "../ipc/invoke";

// Tells the backend that the window's first screen is drawn.
export async function announceFirstScreen(): Promise<void> {
  await invoke("startup_screen_shown");
}
