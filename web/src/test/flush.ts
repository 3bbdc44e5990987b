import { act } from "@testing-library/react";
import { vi } from "vitest";

// Lets the fake shell's replies and the continuations waiting on them run,
// with no timer moving.
export async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 30; i += 1) await Promise.resolve();
  });
}

// Moves the fake clock on by `ms`, then lets what that started settle.
export async function advance(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
  await settle();
}
