export async function invoke(command: string): Promise<string> {
  return command;
}
