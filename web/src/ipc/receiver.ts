import { shellWindow } from "./shell";

// What the shell pushes into the page: an application event, or one message of
// a per-call channel with its running index (the last one marks the end).
export type ShellMessage =
  { kind: "event"; event: string; payload: unknown } | { kind: "channel"; id: number; index: number; message?: unknown; end?: boolean };

type EventRoute = (event: string, payload: unknown) => void;
type ChannelRoute = (id: number, index: number, message: unknown, end: boolean) => void;

let eventRoute: EventRoute | undefined;
let channelRoute: ChannelRoute | undefined;

export function routeEvents(route: EventRoute): void {
  eventRoute = route;
  installReceiver();
}

export function routeChannels(route: ChannelRoute): void {
  channelRoute = route;
  installReceiver();
}

function isIndex(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 0;
}

export function receiveShellMessage(text: string): void {
  let message: ShellMessage;
  try {
    message = JSON.parse(text) as ShellMessage;
  } catch (error) {
    console.error("[ipc] dropped an unreadable shell message", error);
    return;
  }
  if (message === null || typeof message !== "object") return;
  if (message.kind === "event" && typeof message.event === "string") {
    eventRoute?.(message.event, message.payload);
  } else if (message.kind === "channel" && isIndex(message.id) && isIndex(message.index)) {
    channelRoute?.(message.id, message.index, message.message, message.end === true);
  } else {
    console.error("[ipc] dropped a shell message of unknown kind");
  }
}

function installReceiver(): void {
  const target = shellWindow();
  if (target.__QUORVELLIN_RECEIVE__ !== receiveShellMessage) {
    target.__QUORVELLIN_RECEIVE__ = receiveShellMessage;
  }
}
