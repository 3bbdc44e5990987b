import { invoke, type InvokeArgs } from "./invoke";

// The window shell's own operations, which the shell answers itself under its
// access rules. Each is called as "plugin:<plugin>|<operation>"; the shell
// grants exactly the ones called here and in the updater, and refuses the rest.
function shellOperation<T>(plugin: string, operation: string, args: InvokeArgs = {}): Promise<T> {
  return invoke<T>(`plugin:${plugin}|${operation}`, args);
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}

// The native file or folder picker: null when cancelled, one path, or a list
// of paths when `multiple` is set.
export function openDialog(options: OpenDialogOptions & { multiple: true }): Promise<string[] | null>;
export function openDialog(options?: OpenDialogOptions): Promise<string | null>;
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return shellOperation("dialog", "open", { options });
}

// Opens a web, mail or phone address with the user's default application;
// any other address is refused by the shell.
export function openUrl(url: string): Promise<void> {
  return shellOperation("opener", "open_url", { url });
}

export const appVersion = (): Promise<string> => shellOperation("app", "version");

export type StandardDirectory =
  | "home"
  | "document"
  | "desktop"
  | "download"
  | "audio"
  | "picture"
  | "video"
  | "public"
  | "template"
  | "config"
  | "data"
  | "localData"
  | "cache"
  | "temp"
  | "appConfig"
  | "appData"
  | "appLocalData"
  | "appCache"
  | "appLog";

// The absolute path of a standard directory, or of a relative path below it.
export function resolveDirectory(directory: StandardDirectory, path?: string): Promise<string> {
  return shellOperation("path", "resolve_directory", path === undefined ? { directory } : { directory, path });
}

// Starts the program anew once this call has been answered.
export const restart = (): Promise<void> => shellOperation("process", "restart");

// Says the page is asking the user before the window goes, so the shell waits
// for the answer however long it takes.
export const leaveQuestionShown = (): Promise<void> => invoke("shell:leave_question_shown");

export interface RecoveryTexts {
  title: string;
  message: string;
  reload: string;
  quit: string;
}
// Hands the shell the texts of its own question, asked when the view stops
// twice in a row: by then the page cannot translate anything.
export const tellRecoveryTexts = (texts: RecoveryTexts): Promise<void> => invoke("shell:recovery_texts", { ...texts });
// Why the program could not start, once its start-up has settled; null when it
// started. The shell answers this without the start-up having succeeded.
export async function startupFailure(): Promise<string | null> {
  const failure = await invoke<{ message?: unknown } | null>("shell:startup_failure");
  return typeof failure?.message === "string" ? failure.message : null;
}
// The mark the shell puts on the address when it loads the page again after
// its process ended.
export const RESTARTED_QUERY = "restarted";

// Whether this page was loaded again after its process ended; the mark is
// taken off the address, so a later reload does not count.
export function takeRestartedMark(): boolean {
  if (typeof window === "undefined") return false;
  const address = new URL(window.location.href);
  if (address.searchParams.get(RESTARTED_QUERY) !== "1") return false;
  address.searchParams.delete(RESTARTED_QUERY);
  window.history.replaceState(window.history.state, "", `${address.pathname}${address.search}${address.hash}`);
  return true;
}

// Sends an event through the shell to every listener of the page.
export function emitEvent(event: string, payload: unknown = null): Promise<void> {
  return shellOperation("event", "emit", { event, payload });
}
