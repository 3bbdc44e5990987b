import { describe, expect, it } from "vitest";
import * as m from "./model";

describe("mentioned ids", () => {
  const picked = new Map([["notes/a%3Eb.md", "src-picked"]]);
  it.each([
    ["@alpha and @beta-2", ["alpha", "beta-2"], []],
    ["start @alpha, again @alpha", ["alpha"], []],
    ["mail me@alpha or (@alpha)", [], []],
    ["@Upper @lower", ["lower"], []],
    ["@note:<notes/a%3Eb.md> read", [], ["src-picked"]],
    ["@note:< notes/a%3Eb.md > trimmed key", [], ["src-picked"]],
    ["@note:<notes/unknown.md> not picked", [], []],
    ["@note:abc_1-2 typed by id", [], ["abc_1-2"]],
    ["@note:abc @note:abc @note:<notes/a%3Eb.md> @note:<notes/a%3Eb.md>", [], ["src-picked", "abc"]],
    ["@note: alone and @note", ["note"], []],
    ["x@note:abc is not after a blank", [], []],
  ])("%s", (query, concepts, sources) => {
    expect(m.mentionedConceptIds(query)).toEqual(concepts);
    expect(m.mentionedSourceIds(query, picked)).toEqual(sources);
  });

  it("cleans ids as the command takes them", () => {
    expect(m.cleanIds([" a ", "", "  ", "a", "b"])).toEqual(["a", "b"]);
  });
});

describe("active mention", () => {
  it.each([
    ["@", 1, { start: 0, end: 1, query: "", key: "0:1:" }, false],
    ["@ ", 2, null, false],
    ["ask @con", 8, { start: 4, end: 8, query: "con", key: "4:8:con" }, true],
    ["ask @con later", 8, { start: 4, end: 8, query: "con", key: "4:8:con" }, true],
    ["ask @con later", 14, null, false],
    ["mail@con", 8, null, false],
    ["@a@b", 4, null, false],
    ["@note:<notes/x", 14, { start: 0, end: 14, query: "note:<notes/x", key: "0:14:note:<notes/x" }, true],
  ] as const)("%j with the caret at %i", (composer, caret, expected, wanted) => {
    const mention = m.activeMention(composer, caret);
    expect(mention).toEqual(expected);
    expect(m.wantsSuggestions(mention, null)).toBe(wanted);
  });

  it("a dismissed key opens nothing until the mention changes", () => {
    const mention = m.activeMention("@co", 3)!;
    expect(m.wantsSuggestions(mention, mention.key)).toBe(false);
    expect(m.wantsSuggestions(m.activeMention("@con", 4), mention.key)).toBe(true);
  });
});

describe("suggestions", () => {
  const concept = (id: string, name = id): m.ConceptChoice => ({ kind: "concept", conceptId: id, name });
  const note = (id: string, title = id, filePath = `notes/${id}.md`): m.NoteChoice => ({ kind: "note", sourceId: id, title, filePath });
  const kinds = (list: m.Suggestion[]) => list.map((s) => (s.kind === "concept" ? "c" : "n")).join("");

  it.each([
    [2, 9, "cncnnn"],
    [9, 2, "cncncc"],
    [0, 9, "nnnnnn"],
    [4, 0, "cccc"],
    [1, 1, "cn"],
    [0, 0, ""],
  ])("%i concepts and %i notes give %s", (concepts, notes, expected) => {
    const list = m.pickSuggestions(
      "x",
      Array.from({ length: concepts }, (_, i) => concept(`x-${i}`)),
      Array.from({ length: notes }, (_, i) => note(`x${i}`)),
    );
    expect(kinds(list)).toBe(expected);
  });

  it("matches concepts by name or id and notes by title, path or source id, ignoring case", () => {
    const list = m.pickSuggestions(
      " SPACED ",
      [concept("spaced-practice", "Practice"), concept("other", "Spaced Out"), concept("none", "Nothing")],
      [note("n1", "Title"), note("n2", "x", "notes/spaced.md"), note("spaced-id", "y", "notes/y.md"), note("n4", "Spaced note")],
    );
    expect(list.map((s) => (s.kind === "concept" ? s.conceptId : s.sourceId))).toEqual(["spaced-practice", "n2", "other", "spaced-id", "n4"]);
  });
});

describe("picking", () => {
  it.each([
    ["notes/a%b>c.md", "notes/a%25b%3Ec.md"],
    ["notes/100%3E.md", "notes/100%253E.md"],
    ["notes/plain.md", "notes/plain.md"],
  ])("encodes %s as %s", (path, encoded) => {
    expect(m.encodeNotePath(path)).toBe(encoded);
  });

  it("replaces the mention up to the caret and keeps the text after it", () => {
    const composer = "ask @spa about it";
    const mention = m.activeMention(composer, 8)!;
    expect(m.applyPick(composer, mention, { kind: "concept", conceptId: "spaced-practice", name: "Spaced" })).toEqual({
      composer: "ask @spaced-practice  about it",
      caret: 21,
      picked: null,
    });
    const picked = m.applyPick(composer, mention, { kind: "note", sourceId: "src-1", title: "T", filePath: "notes/a>b.md" });
    expect(picked.composer).toBe("ask @note:<notes/a%3Eb.md>  about it");
    expect(picked.picked).toEqual(["notes/a%3Eb.md", "src-1"]);
    // The inserted note is sent by its remembered source id.
    expect(m.mentionedSourceIds(picked.composer, new Map([picked.picked!]))).toEqual(["src-1"]);
    expect(m.mentionedConceptIds(picked.composer)).toEqual([]);
  });
});

describe("transcript insertion", () => {
  it.each([
    ["", "  spoken  ", "spoken"],
    ["typed", "", "typed"],
    ["typed\n", "spoken", "typed\nspoken"],
    ["typed", "spoken", "typed\nspoken"],
  ])("%j + %j", (composer, transcript, expected) => {
    expect(m.withTranscript(composer, transcript)).toBe(expected);
  });
});

describe("records", () => {
  const session = { sessionId: "s1", title: null, lastIngestedExchangeIndex: -1, startedAt: "t", updatedAt: "t" };
  it("reads sessions and refuses bad ones", () => {
    expect(m.readSessionList([session])).toEqual([session]);
    expect(() => m.readSession({ ...session, sessionId: 3 })).toThrow("dialogue session payload is invalid");
    expect(() => m.readSession({ ...session, title: 5 })).toThrow("dialogue session payload is invalid");
    expect(() => m.readSessionList({})).toThrow("list_sessions returned an invalid payload");
    expect(m.fromShellSession(m.toShellSession(session))).toEqual(session);
  });

  it("reads exchanges and refuses bad ones", () => {
    const exchange = { id: 1, sessionId: "s1", exchangeIndex: 0, queryText: "q", answerText: "a", referencedConcepts: ["c"], askedAt: "t" };
    expect(m.readExchangeList([exchange])).toEqual([exchange]);
    expect(() => m.readExchange({ ...exchange, referencedConcepts: [1] })).toThrow("dialogue exchange payload is invalid");
    expect(() => m.readExchangeList(null)).toThrow("list_exchanges returned an invalid payload");
  });
});

describe("session list", () => {
  const s = (sessionId: string, title: string | null): m.SessionRecord => ({ sessionId, title, lastIngestedExchangeIndex: -1, startedAt: "", updatedAt: "" });
  it("filters by title, untitled sessions by their shown label", () => {
    const sessions = [s("1", "Spaced practice"), s("2", null), s("3", "  ")];
    expect(m.filterSessions(sessions, "  SPACED ", "Untitled dialogue").map((x) => x.sessionId)).toEqual(["1"]);
    expect(m.filterSessions(sessions, "untitled", "Untitled dialogue").map((x) => x.sessionId)).toEqual(["2", "3"]);
    expect(m.filterSessions(sessions, "", "Untitled dialogue")).toHaveLength(3);
  });

  it.each([
    [
      "Enter commits the trimmed title",
      [
        ["key", "Enter", "  New  "],
        ["blur", "  New  "],
      ],
      [["1", "New"]],
    ],
    ["the same title with blanks sends nothing", [["key", "Enter", "  Old "]], []],
    ["an empty title sends nothing", [["blur", "   "]], []],
    [
      "Escape then the loss of focus sends nothing",
      [
        ["key", "Escape", "Changed"],
        ["blur", "Changed"],
      ],
      [],
    ],
    ["the loss of focus commits", [["blur", "Changed"]], [["1", "Changed"]]],
    [
      "Enter while composing does not commit",
      [
        ["compose", "Enter", "Changed"],
        ["key", "Escape", "Changed"],
      ],
      [],
    ],
    [
      "other keys leave the edit open",
      [
        ["key", "a", "Changed"],
        ["blur", "Changed"],
      ],
      [["1", "Changed"]],
    ],
  ] as const)("rename: %s", (_name, steps, expected) => {
    const sent: [string, string][] = [];
    let ended = 0;
    const editor = m.renameEditor(
      s("1", "Old"),
      (id, title) => sent.push([id, title]),
      () => (ended += 1),
    );
    for (const step of steps) {
      if (step[0] === "blur") editor.blur(step[1]);
      else editor.key(step[1], step[2], step[0] === "compose");
    }
    expect(sent).toEqual(expected);
    expect(ended).toBeLessThanOrEqual(1);
  });
});

describe("a failed turn", () => {
  const translate = (key: string) => `<${key}>`;
  it.each([
    ["provider.rate_limited", "<toast.dialogueError.provider.rateLimited> (provider.rate_limited)"],
    ["provider.rate_limited.wait_30s", "<toast.dialogueError.provider.rateLimitedWaitSeconds> (provider.rate_limited)"],
    ["provider.overloaded", "<toast.dialogueError.provider.overloaded> (provider.overloaded)"],
    ["provider.service_failed", "<toast.dialogueError.provider.serviceFailed> (provider.service_failed)"],
    ["provider.answer_cut", "<toast.dialogueError.provider.answerCut> (provider.answer_cut)"],
    ["provider.declined", "<toast.dialogueError.provider.declined> (provider.declined)"],
    ["provider.request_failed", "provider.request_failed"],
    ["The session could not be created.", "The session could not be created."],
  ] as const)("%j", (detail, message) => {
    expect(m.turnFailureMessage(detail, translate)).toBe(message);
  });
});

describe("voice input", () => {
  const translate = (key: string) => `<${key}>`;
  it.each([
    ["", "start", "<toast.voiceInputError.start.generic>"],
    ["  ", "cancel", "<toast.voiceInputError.cancel.generic>"],
    ["auth.whisper.failed", "transcribe", "<toast.voiceInputError.auth.whisperFailed> (auth.whisper.failed)"],
    ["provider.rate_limited", "transcribe", "<toast.dialogueError.provider.rateLimited> (provider.rate_limited)"],
    ["provider.rate_limited.wait_12s", "transcribe", "<toast.dialogueError.provider.rateLimitedWaitSeconds> (provider.rate_limited)"],
    ["unsupported.audio_decode", "transcribe", "<toast.voiceInputError.validation.localWhisperAudioFormat> (unsupported.audio_decode)"],
    ["validation.recording_session_id.invalid", "transcribe", "<toast.voiceInputError.validation.sessionId> (validation.recording_session_id.invalid)"],
    ["infrastructure.unexpected", "transcribe", "<toast.voiceInputError.transcribe.generic>"],
    ["Permission denied by the user", "start", "Permission denied by the user"],
  ] as const)("%j while %s", (detail, phase, message) => {
    expect(m.voiceFailureMessage(detail, phase, translate)).toBe(message);
  });

  it.each([
    [0, "00:00"],
    [59_999, "00:59"],
    [61_000, "01:01"],
    [3_600_000, "60:00"],
  ])("%i ms reads %s", (ms, label) => {
    expect(m.elapsedLabel(ms)).toBe(label);
  });
});
