// Work the page still holds (an editor's unsaved text, a save in flight).
// Before the window closes or the program restarts, the page saves what it
// can within a short bound and asks the user about what remains, so no typed
// text is lost silently.
export interface PendingWork {
  flush(): Promise<void>;
  unsavedCount(): number;
}

export const FLUSH_WAIT_MS = 3000;

const registered = new Set<PendingWork>();

export function registerPendingWork(work: PendingWork): () => void {
  registered.add(work);
  return () => {
    registered.delete(work);
  };
}

// Saves everything registered, waiting at most `waitMs`, and answers how many
// unsaved items remain.
export async function flushPendingWork(waitMs = FLUSH_WAIT_MS): Promise<number> {
  const works = [...registered];
  let timer: ReturnType<typeof setTimeout> | undefined;
  const bound = new Promise<void>((resolve) => {
    timer = setTimeout(resolve, waitMs);
  });
  await Promise.race([Promise.allSettled(works.map((work) => work.flush())), bound]);
  clearTimeout(timer);
  return works.reduce((count, work) => count + work.unsavedCount(), 0);
}

// A screen that asked the user itself before it made the program restart (a
// workspace switch) says so here, and the restart that follows does not ask a
// second time. The screen withdraws the answer when its request fails.
let leaveAgreed = false;

export function agreeToLeave(agreed: boolean): void {
  leaveAgreed = agreed;
}

// True when the page may go: nothing is left unsaved, or the user agreed to
// drop what is.
export async function prepareToLeave(confirmDrop: (unsaved: number) => boolean | Promise<boolean>, waitMs = FLUSH_WAIT_MS): Promise<boolean> {
  const unsaved = await flushPendingWork(waitMs);
  return unsaved === 0 || leaveAgreed || (await confirmDrop(unsaved));
}
