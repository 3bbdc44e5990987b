import { useCallback, useEffect, useRef, useState } from "react";
import type { Locale } from "../i18n/catalog";
import type { Translate } from "../i18n/I18nProvider";
import { errorText } from "../ipc/errors";
import { listen, type Unsubscribe } from "../ipc/events";
import {
  readPipelineJobStatusEvent,
  readSourceScopedExtractionEvent,
  readWhisperModelProgress,
  type DreamStatus,
  type GitSyncStatus,
  type WhisperModelProgress,
} from "../ipc/records";
import { isInShell } from "../ipc/shell";
import {
  fetchDreamStatus,
  fetchGitSyncStatus,
  requestSourceScopedExtraction,
  runProviderProbe,
  triggerGitSyncAfterSave,
  triggerGitSyncManual,
} from "../ipc/statusClients";
import type { ShellPreferences } from "../ipc/storage";
import {
  extractionEvent,
  extractionFailureText,
  IDLE_ACTIVITY,
  isBusy,
  pipelineJobEvent,
  requestAnswered,
  requestFailed,
  startRequest,
  type Activity,
} from "./activity";
import { FollowUps } from "./followUps";
import type { Polled, ProbeState } from "./footerModel";
import type { ToastTone } from "./services";

export const POLL_INTERVAL_MS = 30_000;
const MODEL_BADGE_HIDE_MS = 10_000;
const MANUAL_PUSH_FOLLOW_UPS_MS = [1500, 5000] as const;
export const WHISPER_PROGRESS_EVENT = "local_whisper_model_download_progress";

interface Options {
  preferences: ShellPreferences;
  t: Translate;
  pushToast: (title: string, message: string, tone?: ToastTone) => void;
  adoptStoredLocale: (locale: Locale) => void;
  onExtractionCompleted: () => void;
}

function usePolled<T>(fetch: () => Promise<T>) {
  const [state, setState] = useState<Polled<T>>({ loadState: "loading", snapshot: null });
  const alive = useRef(true);
  const refresh = useCallback(async () => {
    try {
      const snapshot = await fetch();
      if (alive.current) setState({ loadState: "ready", snapshot });
    } catch {
      if (alive.current) setState((old) => ({ loadState: "error", snapshot: old.snapshot }));
    }
  }, [fetch]);
  const markFailed = useCallback(() => {
    if (alive.current) setState((old) => ({ loadState: "error", snapshot: old.snapshot }));
  }, []);
  const [followUps] = useState(() => new FollowUps());
  // Refreshes again after each delay; a later call replaces the ones still waiting.
  const refreshAfter = useCallback((delays: readonly number[]) => followUps.schedule(delays, () => void refresh()), [followUps, refresh]);
  useEffect(() => {
    alive.current = true;
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the first read starts when the panel mounts
    void refresh();
    const timer = setInterval(() => void refresh(), POLL_INTERVAL_MS);
    return () => {
      alive.current = false;
      clearInterval(timer);
      followUps.clear();
    };
  }, [followUps, refresh]);
  return { state, refresh, markFailed, refreshAfter };
}

// The shell's background activity: the polls of the footer, the extraction
// requests with their events, pipeline jobs and the speech model badge.
export function useBackgroundActivity({ preferences, t, pushToast, adoptStoredLocale, onExtractionCompleted }: Options) {
  const dream = usePolled<DreamStatus>(fetchDreamStatus);
  const gitSync = usePolled<GitSyncStatus>(fetchGitSyncStatus);

  // Activity is read synchronously when a request starts, so it lives in a
  // ref and is mirrored into state for rendering.
  const activityRef = useRef<Activity>(IDLE_ACTIVITY);
  const [activity, setActivity] = useState<Activity>(IDLE_ACTIVITY);
  const changeActivity = useCallback((change: (activity: Activity) => Activity) => {
    activityRef.current = change(activityRef.current);
    setActivity(activityRef.current);
  }, []);

  // The latest texts and callbacks, for handlers subscribed once.
  const latest = useRef({ t, pushToast, onExtractionCompleted, adoptStoredLocale, locale: preferences.locale });
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for callbacks and effects that outlive this render
  latest.current = { t, pushToast, onExtractionCompleted, adoptStoredLocale, locale: preferences.locale };

  // Provider probe: restarted with a fresh cycle whenever one of the
  // preferences it depends on changes or the settings are applied.
  const [probe, setProbe] = useState<ProbeState>({ kind: preferences.setupCompleted ? "loading" : "setup" });
  const [probeRestart, setProbeRestart] = useState(0);
  const probeRun = useRef(0);
  const { dataDirectory, llmMode, locale, setupCompleted } = preferences;
  useEffect(() => {
    if (!setupCompleted) {
      probeRun.current += 1;
      // eslint-disable-next-line react-hooks/set-state-in-effect -- resets with the input it follows, in the same commit as before
      setProbe({ kind: "setup" });
      return;
    }
    let alive = true;
    const run = async () => {
      const runNumber = ++probeRun.current;
      const current = () => alive && runNumber === probeRun.current;
      setProbe({ kind: "loading" });
      try {
        const result = await runProviderProbe(llmMode, (stored) => {
          if (current() && stored !== latest.current.locale) latest.current.adoptStoredLocale(stored);
        });
        if (current()) setProbe({ kind: "ready", result });
      } catch (error) {
        if (current()) setProbe({ kind: "error", error: errorText(error, "provider probe failed") });
      }
    };
    void run();
    const timer = setInterval(() => void run(), POLL_INTERVAL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [dataDirectory, llmMode, locale, setupCompleted, probeRestart]);
  const restartProbe = useCallback(() => setProbeRestart((count) => count + 1), []);

  // Speech model badge.
  const [model, setModel] = useState<WhisperModelProgress | null>(null);
  const modelRef = useRef<WhisperModelProgress | null>(null);
  const hideTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const showModelProgress = useCallback((progress: WhisperModelProgress) => {
    clearTimeout(hideTimer.current);
    modelRef.current = progress;
    setModel(progress);
    if (progress.phase === "complete" || progress.phase === "failed") {
      hideTimer.current = setTimeout(() => {
        const shown = modelRef.current;
        if (shown !== null && shown.modelId === progress.modelId && shown.phase === progress.phase) {
          modelRef.current = null;
          setModel(null);
        }
      }, MODEL_BADGE_HIDE_MS);
    }
  }, []);

  useEffect(() => {
    const onLocalProgress = (event: Event) => {
      const progress = readWhisperModelProgress((event as CustomEvent).detail);
      if (progress === undefined) console.error("local whisper model progress payload is invalid");
      else showModelProgress(progress);
    };
    window.addEventListener(WHISPER_PROGRESS_EVENT, onLocalProgress);
    return () => {
      window.removeEventListener(WHISPER_PROGRESS_EVENT, onLocalProgress);
      clearTimeout(hideTimer.current);
    };
  }, [showModelProgress]);

  useEffect(() => {
    if (!isInShell()) return;
    let alive = true;
    const unsubscribers: Unsubscribe[] = [];
    const keep = (unsubscribe: Unsubscribe) => (alive ? unsubscribers.push(unsubscribe) : unsubscribe());
    const subscriptionFailed = (error: unknown) => {
      if (!alive) return;
      const { t: tr, pushToast: push } = latest.current;
      push(
        tr("toast.pipelineEventSubscriptionError.title"),
        `${tr("toast.pipelineEventSubscriptionError.message")} ${errorText(error, "unknown error")}`,
        "error",
      );
    };
    listen("source_scoped_concept_extraction", ({ payload }) => {
      const event = readSourceScopedExtractionEvent(payload);
      if (event === undefined) {
        console.error("source-scoped concept extraction event payload is invalid", payload);
        return;
      }
      changeActivity((current) => extractionEvent(current, event));
      const { t: tr, pushToast: push, onExtractionCompleted: completed } = latest.current;
      if (event.status === "completed") completed();
      if (event.status === "failed") {
        push(tr("toast.pipelineError.title"), `${tr("toast.pipelineError.message")} ${event.sourceId}: ${extractionFailureText(event.error, tr)}`, "error");
      }
    }).then(keep, subscriptionFailed);
    listen("pipeline_job_status", ({ payload }) => {
      const event = readPipelineJobStatusEvent(payload);
      if (event === undefined) console.error("pipeline job status event payload is invalid", payload);
      else changeActivity((current) => pipelineJobEvent(current, event));
    }).then(keep, subscriptionFailed);
    listen(WHISPER_PROGRESS_EVENT, ({ payload }) => {
      const progress = readWhisperModelProgress(payload);
      if (progress === undefined) console.error("local whisper model progress payload is invalid", payload);
      else showModelProgress(progress);
    }).then(keep, () => undefined);
    return () => {
      alive = false;
      for (const unsubscribe of unsubscribers) unsubscribe();
    };
  }, [changeActivity, showModelProgress]);

  const requestConceptExtraction = useCallback(
    (rawSourceId: string, trigger: string) => {
      if (!isInShell()) return;
      const started = startRequest(activityRef.current, rawSourceId);
      if (started === null) return;
      activityRef.current = started.activity;
      setActivity(started.activity);
      const { sourceId } = started;
      requestSourceScopedExtraction(sourceId, trigger).then(
        (reply) => {
          const queued = reply.enqueuedSourceIds.includes(sourceId) || reply.alreadyRunningSourceIds.includes(sourceId);
          changeActivity((current) => requestAnswered(current, sourceId, queued));
        },
        (error: unknown) => {
          changeActivity((current) => requestFailed(current, sourceId));
          const { t: tr, pushToast: push } = latest.current;
          push(
            tr("toast.pipelineEnqueueError.title"),
            `${tr("toast.pipelineEnqueueError.message")} ${sourceId}: ${errorText(error, "unknown error")}`,
            "error",
          );
        },
      );
    },
    [changeActivity],
  );

  const { refresh: refreshGitSync, markFailed: gitSyncFailed, refreshAfter: refreshGitSyncAfter } = gitSync;
  const gitSyncAfterSave = useCallback(() => {
    if (!isInShell()) return;
    triggerGitSyncAfterSave().then(refreshGitSync, gitSyncFailed);
  }, [refreshGitSync, gitSyncFailed]);

  const gitSyncManualPush = useCallback(async () => {
    await triggerGitSyncManual();
    void refreshGitSync();
    // The push runs on in the backend: look again while it is likely to end.
    refreshGitSyncAfter(MANUAL_PUSH_FOLLOW_UPS_MS);
  }, [refreshGitSync, refreshGitSyncAfter]);

  return {
    busy: isBusy(activity),
    probe,
    dream: dream.state,
    gitSync: gitSync.state,
    model,
    restartProbe,
    requestConceptExtraction,
    gitSyncAfterSave,
    gitSyncManualPush,
  };
}
