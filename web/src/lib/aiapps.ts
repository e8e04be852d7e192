// What the AI-apps section offers to copy: the Claude Code command line and the MCP
// configuration for other apps. The path is quoted for a POSIX shell with single quotes (a
// double-quoted path would run a "$(…)" or backquote in the name when pasted), and the
// configuration is made by the JSON serialiser, never by pasting text into a template.

/** Quotes a word for sh: '…', with each ' written as '\''. */
export function shellQuote(word: string): string {
  return `'${word.replace(/'/g, `'\\''`)}'`;
}

export function claudeCodeCommand(exePath: string): string {
  return (
    'claude mcp remove sorvanta -s user 2>/dev/null; ' +
    `claude mcp add -s user sorvanta -- ${shellQuote(exePath)} --mcp`
  );
}

export function mcpConfigText(exePath: string): string {
  return JSON.stringify({ mcpServers: { sorvanta: { command: exePath, args: ['--mcp'] } } }, null, 2);
}

/** The line the Claude card shows as added: the member the connect writes, serialised. */
export function mcpEntryLine(exePath: string): string {
  return `"sorvanta": { "command": ${JSON.stringify(exePath)}, "args": ["--mcp"] }`;
}
