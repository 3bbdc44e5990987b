export { invoke } from "./invoke";
