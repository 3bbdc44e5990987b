import { registerLazyScreen, registerSidebar } from "../shell/registry";
import { WikiIndexSidebar } from "./WikiIndexSidebar";

registerSidebar("wiki", WikiIndexSidebar);
// The page's renderer and its panels load the first time a concept is opened.
registerLazyScreen("wikiPage", () => import("./WikiPageScreen"));
