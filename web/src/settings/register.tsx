import { registerLazyScreen } from "../shell/registry";

registerLazyScreen("settings", () => import("./SettingsScreen"));
