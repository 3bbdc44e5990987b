// The dialogue's pure logic: its records as the backend sends them, the
// mentions written in the composer and the suggestions for them, and the
// session list's filter.
import { knownFailureText, type FailureTranslate } from "../ipc/errors";
import { asRecord, field, finiteNumber, InvalidPayloadError, text } from "../ipc/read";
import type { DialogueSession } from "../shell/services";

export interface SessionRecord {
  sessionId: string;
  title: string | null;
  lastIngestedExchangeIndex: number;
  startedAt: string;
  updatedAt: string;
}

export interface ExchangeRecord {
  id: number;
  sessionId: string;
  exchangeIndex: number;
  queryText: string;
  answerText: string;
  referencedConcepts: string[];
  askedAt: string;
}

export function readSession(value: unknown): SessionRecord {
  const record = asRecord(value);
  const fail = () => new InvalidPayloadError("dialogue session payload is invalid");
  if (record === undefined) throw fail();
  const sessionId = text(field(record, "sessionId"));
  const lastIngestedExchangeIndex = finiteNumber(field(record, "lastIngestedExchangeIndex"));
  const startedAt = text(field(record, "startedAt"));
  const updatedAt = text(field(record, "updatedAt"));
  const rawTitle = field(record, "title");
  const title = rawTitle === null || rawTitle === undefined ? null : text(rawTitle);
  if (sessionId === undefined || lastIngestedExchangeIndex === undefined || startedAt === undefined || updatedAt === undefined || title === undefined) {
    throw fail();
  }
  return { sessionId, title, lastIngestedExchangeIndex, startedAt, updatedAt };
}

export function readSessionList(value: unknown): SessionRecord[] {
  if (!Array.isArray(value)) throw new InvalidPayloadError("list_sessions returned an invalid payload");
  return value.map(readSession);
}

export function readExchange(value: unknown): ExchangeRecord {
  const record = asRecord(value);
  const fail = () => new InvalidPayloadError("dialogue exchange payload is invalid");
  if (record === undefined) throw fail();
  const id = finiteNumber(field(record, "id"));
  const exchangeIndex = finiteNumber(field(record, "exchangeIndex"));
  const sessionId = text(field(record, "sessionId"));
  const queryText = text(field(record, "queryText"));
  const answerText = text(field(record, "answerText"));
  const askedAt = text(field(record, "askedAt"));
  const referenced = field(record, "referencedConcepts");
  if (
    id === undefined ||
    exchangeIndex === undefined ||
    sessionId === undefined ||
    queryText === undefined ||
    answerText === undefined ||
    askedAt === undefined ||
    !Array.isArray(referenced) ||
    !referenced.every((entry) => typeof entry === "string")
  ) {
    throw fail();
  }
  return { id, exchangeIndex, sessionId, queryText, answerText, referencedConcepts: referenced as string[], askedAt };
}

export function readExchangeList(value: unknown): ExchangeRecord[] {
  if (!Array.isArray(value)) throw new InvalidPayloadError("list_exchanges returned an invalid payload");
  return value.map(readExchange);
}

// The shell keeps the selected session by its id.
export function toShellSession(session: SessionRecord): DialogueSession {
  return { id: session.sessionId, ...session };
}

export function fromShellSession(session: DialogueSession | null): SessionRecord | null {
  if (session === null) return null;
  try {
    return readSession(session);
  } catch {
    return null;
  }
}

export function sessionTitle(session: Pick<SessionRecord, "title"> | null, untitled: string): string {
  const title = session?.title?.trim() ?? "";
  return title === "" ? untitled : title;
}

// --- Mentions --------------------------------------------------------------------

function unique(values: Iterable<string>): string[] {
  return [...new Set(values)];
}

// "@id" at the start or after white space, lowercase letters, digits and "-"
// up to a word boundary; "@note:..." is a note, never a concept.
const CONCEPT_MENTION = /(?<=^|\s)@([a-z0-9-]+)\b/g;
const PICKED_NOTE_MENTION = /(?<=^|\s)@note:<([^>]*)>/g;
const TYPED_NOTE_MENTION = /(?<=^|\s)@note:([A-Za-z0-9_-]+)/g;

export function mentionedConceptIds(query: string): string[] {
  const ids: string[] = [];
  for (const match of query.matchAll(CONCEPT_MENTION)) {
    const after = query[match.index + match[0].length];
    if (match[1] === "note" && after === ":") continue;
    ids.push(match[1]);
  }
  return unique(ids);
}

// Notes picked from the menu are written by encoded path and sent by the
// source id remembered for that path; a note typed by id is sent as written.
export function mentionedSourceIds(query: string, picked: ReadonlyMap<string, string>): string[] {
  const ids: string[] = [];
  for (const match of query.matchAll(PICKED_NOTE_MENTION)) {
    const id = picked.get(match[1].trim());
    if (id !== undefined) ids.push(id);
  }
  for (const match of query.matchAll(TYPED_NOTE_MENTION)) ids.push(match[1]);
  return unique(ids);
}

// Trimmed, blanks and repeats dropped, as "submit_query" takes them.
export function cleanIds(ids: readonly string[]): string[] {
  return unique(ids.map((id) => id.trim()).filter((id) => id !== ""));
}

export interface ActiveMention {
  start: number;
  end: number;
  query: string;
  key: string;
}

const MENTION_BEFORE_CARET = /(?:^|\s)@([^\s@]*)$/;

// The mention being typed: "@" at the start or after white space, then
// anything but white space and "@", up to the caret.
export function activeMention(composer: string, caret: number): ActiveMention | null {
  const before = composer.slice(0, caret);
  const match = MENTION_BEFORE_CARET.exec(before);
  if (match === null) return null;
  const start = caret - match[1].length - 1;
  return { start, end: caret, query: match[1], key: `${start}:${caret}:${match[1]}` };
}

// Whether the mention asks for suggestions: a query of at least one
// character that the user has not dismissed with Escape.
export function wantsSuggestions(mention: ActiveMention | null, dismissedKey: string | null): mention is ActiveMention {
  return mention !== null && mention.query.trim().length >= 1 && mention.key !== dismissedKey;
}

export interface ConceptChoice {
  kind: "concept";
  conceptId: string;
  name: string;
}

export interface NoteChoice {
  kind: "note";
  sourceId: string;
  title: string;
  filePath: string;
}

export type Suggestion = ConceptChoice | NoteChoice;

export const MAX_SUGGESTIONS = 6;

// The concepts and notes that contain the query, concept and note in turn
// while both last, at most six.
export function pickSuggestions(query: string, concepts: readonly ConceptChoice[], notes: readonly NoteChoice[]): Suggestion[] {
  const needle = query.trim().toLowerCase();
  const contains = (value: string) => value.toLowerCase().includes(needle);
  const matchingConcepts = concepts.filter((concept) => contains(concept.name) || contains(concept.conceptId));
  const matchingNotes = notes.filter((note) => contains(note.title) || contains(note.filePath) || contains(note.sourceId));
  return interleave(matchingConcepts, matchingNotes, MAX_SUGGESTIONS);
}

export function interleave<A, B>(first: readonly A[], second: readonly B[], limit: number): (A | B)[] {
  const out: (A | B)[] = [];
  for (let index = 0; out.length < limit && (index < first.length || index < second.length); index += 1) {
    if (index < first.length) out.push(first[index]);
    if (out.length < limit && index < second.length) out.push(second[index]);
  }
  return out;
}

// A note's path as written between "<" and ">": "%" first, so an encoded
// ">" is never read back as a literal one.
export function encodeNotePath(path: string): string {
  return path.replaceAll("%", "%25").replaceAll(">", "%3E");
}

export interface PickResult {
  composer: string;
  caret: number;
  // The encoded path and source id of a picked note.
  picked: [string, string] | null;
}

export function applyPick(composer: string, mention: ActiveMention, suggestion: Suggestion): PickResult {
  let inserted: string;
  let picked: [string, string] | null = null;
  if (suggestion.kind === "concept") inserted = `@${suggestion.conceptId} `;
  else {
    const encoded = encodeNotePath(suggestion.filePath);
    inserted = `@note:<${encoded}> `;
    picked = [encoded, suggestion.sourceId];
  }
  return {
    composer: composer.slice(0, mention.start) + inserted + composer.slice(mention.end),
    caret: mention.start + inserted.length,
    picked,
  };
}

// The voice transcript added to the composer: alone, after a line break the
// text ends with, or on a line of its own.
export function withTranscript(composer: string, transcript: string): string {
  const spoken = transcript.trim();
  if (spoken === "") return composer;
  if (composer === "") return spoken;
  if (composer.endsWith("\n")) return composer + spoken;
  return `${composer}\n${spoken}`;
}

// --- Session list ----------------------------------------------------------------

export function filterSessions(sessions: readonly SessionRecord[], filter: string, untitled: string): SessionRecord[] {
  const needle = filter.trim().toLowerCase();
  if (needle === "") return [...sessions];
  return sessions.filter((session) => sessionTitle(session, untitled).toLowerCase().includes(needle));
}

// An edit of a session's title in place: Enter or the loss of focus commits
// once, Escape cancels, and the loss of focus that follows Escape commits
// nothing. A commit sends the trimmed title unless it is empty or unchanged.
export interface RenameEditor {
  readonly sessionId: string;
  key(key: string, text: string, composing: boolean): boolean;
  blur(text: string): void;
}

export function renameEditor(session: SessionRecord, send: (sessionId: string, title: string) => void, end: () => void): RenameEditor {
  let over = false;
  const finish = (text: string | null) => {
    if (over) return;
    over = true;
    const title = text?.trim() ?? "";
    end();
    if (title !== "" && title !== (session.title ?? "")) send(session.sessionId, title);
  };
  return {
    sessionId: session.sessionId,
    key(key, text, composing) {
      if (key === "Enter" && !composing) finish(text);
      else if (key === "Escape") finish(null);
      else return false;
      return true;
    },
    blur(text) {
      finish(text);
    },
  };
}

// --- Voice input -------------------------------------------------------------------

export type VoicePhase = "start" | "cancel" | "transcribe";

const VOICE_GENERIC: Readonly<Record<VoicePhase, string>> = {
  start: "toast.voiceInputError.start.generic",
  cancel: "toast.voiceInputError.cancel.generic",
  transcribe: "toast.voiceInputError.transcribe.generic",
};

const VOICE_CODES: Readonly<Record<string, string>> = {
  "auth.whisper.missing_credentials": "toast.voiceInputError.auth.whisperMissing",
  "auth.whisper.failed": "toast.voiceInputError.auth.whisperFailed",
  "api.whisper.failed": "toast.voiceInputError.api.whisperFailed",
  "provider.rate_limited": "toast.dialogueError.provider.rateLimited",
  "provider.overloaded": "toast.dialogueError.provider.overloaded",
  "provider.service_failed": "toast.dialogueError.provider.serviceFailed",
  "malformed.whisper.response": "toast.voiceInputError.malformed.whisperResponse",
  "infrastructure.whisper": "toast.voiceInputError.infrastructure.whisper",
  "infrastructure.temporary_audio": "toast.voiceInputError.infrastructure.temporaryAudio",
  "validation.local_whisper.model_path_missing": "toast.voiceInputError.validation.localWhisperModelPathMissing",
  "validation.local_whisper.audio_format": "toast.voiceInputError.validation.localWhisperAudioFormat",
  "validation.recorded_audio.wav_normalization_failed": "toast.voiceInputError.validation.localWhisperAudioFormat",
  "unsupported.audio_decode": "toast.voiceInputError.validation.localWhisperAudioFormat",
  "malformed.local_whisper.empty_transcript": "toast.voiceInputError.malformed.localWhisperEmptyTranscript",
  "infrastructure.local_whisper": "toast.voiceInputError.infrastructure.localWhisper",
  "unsupported.audio_recording": "toast.voiceInputError.unsupported.recording",
  "unsupported.transcriber": "toast.voiceInputError.unsupported.transcriber",
  "validation.recording_session_id.empty": "toast.voiceInputError.validation.sessionId",
  "validation.recording_session_id.invalid": "toast.voiceInputError.validation.sessionId",
};

// The message of the toast "Voice input failed": a known code's text and the
// code, the phase's generic text for an unknown code or no text, else the text.
export function voiceFailureMessage(detail: string, phase: VoicePhase, translate: FailureTranslate): string {
  const text = detail.trim();
  if (text === "") return translate(VOICE_GENERIC[phase]);
  if (!/^[a-z0-9_.-]+$/.test(text)) return text;
  return knownFailureText(text, VOICE_CODES, translate) ?? translate(VOICE_GENERIC[phase]);
}

// The failure codes of a turn the toast words for the user: what the model
// service said of itself.
const TURN_CODES: Readonly<Record<string, string>> = {
  "provider.rate_limited": "toast.dialogueError.provider.rateLimited",
  "provider.overloaded": "toast.dialogueError.provider.overloaded",
  "provider.service_failed": "toast.dialogueError.provider.serviceFailed",
  "provider.answer_cut": "toast.dialogueError.provider.answerCut",
  "provider.declined": "toast.dialogueError.provider.declined",
};

// The message of the toast "Dialogue request failed": a known code's text
// and the code, else the text as it came.
export function turnFailureMessage(detail: string, translate: FailureTranslate): string {
  return knownFailureText(detail, TURN_CODES, translate) ?? detail;
}

// Minutes and seconds of the recording, two digits each.
export function elapsedLabel(milliseconds: number): string {
  const seconds = Math.max(0, Math.floor(milliseconds / 1000));
  return `${String(Math.floor(seconds / 60)).padStart(2, "0")}:${String(seconds % 60).padStart(2, "0")}`;
}
