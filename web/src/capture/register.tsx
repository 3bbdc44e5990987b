import { registerLazyScreen } from "../shell/registry";

// The capture screens of the notes sidebar's "+" menu load on first use.
registerLazyScreen("audioRecording", () => import("./AudioRecordingScreen"));
registerLazyScreen("urlCapture", () => import("./UrlCaptureScreen"));
registerLazyScreen("watchedFiles", () => import("./WatchedFilesScreen"));
registerLazyScreen("fileImport", () => import("./FileImportScreen"));
