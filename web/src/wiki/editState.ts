// An edit made from the concept page: its phase, the line shown for it and
// what a retry sends again.
export interface EditState<R> {
  phase: "idle" | "pending" | "success" | "error";
  message: string;
  retry: R | null;
}

export const IDLE = { phase: "idle", message: "", retry: null } as const;
