import { routeEvents } from "./receiver";

export interface ShellEvent<T> {
  event: string;
  payload: T;
}

export type EventHandler<T> = (event: ShellEvent<T>) => void;
export type Unsubscribe = () => void;

const handlers = new Map<string, Set<EventHandler<never>>>();

routeEvents((event, payload) => {
  const subscribed = handlers.get(event);
  if (subscribed === undefined) return;
  for (const handler of [...subscribed]) {
    try {
      handler({ event, payload } as ShellEvent<never>);
    } catch (error) {
      console.error(`[ipc] listener of ${event} failed`, error);
    }
  }
});

// Subscribes to a backend event for as long as the caller needs it. The
// returned operation unsubscribes; calling it more than once is harmless.
export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unsubscribe> {
  const subscribed = handlers.get(event) ?? new Set<EventHandler<never>>();
  handlers.set(event, subscribed);
  const entry = handler as EventHandler<never>;
  subscribed.add(entry);
  return Promise.resolve(() => {
    subscribed.delete(entry);
    if (subscribed.size === 0 && handlers.get(event) === subscribed) handlers.delete(event);
  });
}
