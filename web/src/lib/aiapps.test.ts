import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { claudeCodeCommand, mcpConfigText, mcpEntryLine, shellQuote } from './aiapps';

describe('AI app setup texts', () => {
  const dir = mkdtempSync(join(tmpdir(), 'aiapps-'));
  const marker = join(dir, 'ran');

  it.each([
    '/opt/Sorvanta/sorvanta',
    `/home/ann/it's here/sorvanta`,
    `/tmp/$(touch ${marker})/sorvanta`,
    '/tmp/`touch ' + marker + '`/x',
    '/tmp/a"b\\c $HOME/x',
  ])('the shell sees %j as one literal word', (path) => {
    const out = execFileSync('sh', ['-c', `printf %s ${shellQuote(path)}`], { encoding: 'utf8' });
    expect(out).toBe(path);
    expect(existsSync(marker)).toBe(false);
  });

  it('builds the command line and the configuration', () => {
    expect(claudeCodeCommand('/opt/s')).toBe(
      "claude mcp remove sorvanta -s user 2>/dev/null; claude mcp add -s user sorvanta -- '/opt/s' --mcp",
    );
    const path = '/tmp/"quoted"\\x\n';
    expect(JSON.parse(mcpConfigText(path))).toEqual({
      mcpServers: { sorvanta: { command: path, args: ['--mcp'] } },
    });
    expect(mcpConfigText('/s')).toBe(
      '{\n  "mcpServers": {\n    "sorvanta": {\n      "command": "/s",\n      "args": [\n        "--mcp"\n      ]\n    }\n  }\n}',
    );
  });

  it('the entry line holds the path as a JSON string', () => {
    const path = '/tmp/"q"\\x';
    const line = mcpEntryLine(path);
    expect(JSON.parse(`{${line}}`)).toEqual({ sorvanta: { command: path, args: ['--mcp'] } });
  });
});
