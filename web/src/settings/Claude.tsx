// Connecting AI apps: the Claude Desktop card (also used by onboarding), the Claude Code command
// line and the MCP configuration for other apps.
import { Check, Copy } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useLang } from '../i18n/LangContext';
import { claudeCodeCommand, mcpConfigText, mcpEntryLine } from '../lib/aiapps';
import { abbreviateHome } from '../lib/display';
import { errorText } from '../lib/errors';
import { invoke } from '../shell';
import { Block, Button, ErrorLine } from './Controls';

export interface ClaudeState {
  status: string | null;
  configPath: string;
  exePath: string | null;
  backup: string | null;
  justConnected: boolean;
  error: string | null;
  connect(): void;
}

export function useClaude(): ClaudeState {
  const { t } = useLang();
  const [status, setStatus] = useState<string | null>(null);
  const [configPath, setConfigPath] = useState('');
  const [exePath, setExePath] = useState<string | null>(null);
  const [backup, setBackup] = useState<string | null>(null);
  const [justConnected, setJust] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);
  const tRef = useRef(t);
  tRef.current = t;
  useEffect(() => {
    alive.current = true;
    invoke<{ status?: unknown; config_path?: unknown }>('claude_status').then(
      (r) => {
        if (!alive.current) return;
        setStatus(typeof r?.status === 'string' ? r.status : null);
        setConfigPath(typeof r?.config_path === 'string' ? r.config_path : '');
      },
      (e) => alive.current && setError(errorText(e, tRef.current)),
    );
    invoke<unknown>('mcp_command').then((p) => alive.current && typeof p === 'string' && setExePath(p), () => {});
    return () => {
      alive.current = false;
    };
  }, []);
  const connect = useCallback(() => {
    setError(null);
    invoke<{ backup?: unknown }>('connect_claude').then(
      (r) => {
        if (!alive.current) return;
        setStatus('connected');
        setBackup(typeof r?.backup === 'string' ? r.backup : null);
        setJust(true);
      },
      (e) => alive.current && setError(errorText(e, tRef.current)),
    );
  }, []);
  return { status, configPath, exePath, backup, justConnected, error, connect };
}

const Mono = ({ children }: { children: string }) => (
  <div className="selectable my-1 break-all rounded border border-border bg-muted px-2 py-1 font-mono text-xs">{children}</div>
);

export function ClaudeCard({ c, form }: { c: ClaudeState; form: 'settings' | 'onboarding' }) {
  const { t } = useLang();
  if (c.status === null) return <ErrorLine text={c.error} />;
  const path = abbreviateHome(c.configPath);
  let body;
  if (c.status === 'no_claude') body = <div>{t.claudeSetup.notFound}</div>;
  else if (c.status === 'connected' && c.justConnected) {
    body = (
      <div className="text-success">
        <div className="flex items-center gap-1"><Check size={14} />{t.claudeSetup.connected}</div>
        {c.backup && <div className="text-muted-foreground">{t.claudeSetup.backup(abbreviateHome(c.backup))}</div>}
      </div>
    );
  } else if (c.status === 'connected') {
    body = (
      <div>
        <div className="text-muted-foreground">{t.claudeSetup.configFile}</div>
        <Mono>{path}</Mono>
      </div>
    );
  } else {
    const other = c.status === 'other';
    body = (
      <div>
        {form === 'onboarding' && <div className="mb-1 flex items-center gap-1 text-success"><Check size={14} />{t.claudeSetup.found}</div>}
        {other && <div className="mb-1 text-warn">{t.claudeSetup.other}</div>}
        <div>{t.claudeSetup.willAdd}</div>
        <Mono>{path}</Mono>
        {form === 'settings' && c.exePath !== null && (
          <div className="selectable my-1 break-all rounded bg-muted px-2 py-1 font-mono text-xs text-success" data-testid="entry-line">+ {mcpEntryLine(c.exePath)}</div>
        )}
        <div className="text-muted-foreground">{other ? t.claudeSetup.onlyThisLine : t.claudeSetup.noWriteYet}</div>
        {form === 'settings' && !other && <div className="text-muted-foreground">{t.claudeSetup.restart}</div>}
        <Button primary className="mt-2" onClick={c.connect}>{other ? t.claudeSetup.update : t.claudeSetup.connect}</Button>
      </div>
    );
  }
  return (
    <div className={`rounded border border-border bg-field p-3 ${form === 'onboarding' ? 'w-[600px] max-w-full' : ''}`} data-testid="claude-card">
      {body}
      <ErrorLine text={c.error} />
    </div>
  );
}

function CopyButton({ text, label }: { text: string; label: string }) {
  const { t } = useLang();
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(timer);
  }, [copied]);
  const copy = () => {
    try {
      navigator.clipboard.writeText(text).then(() => setCopied(true), () => {});
    } catch {
      // no clipboard: nothing changes
    }
  };
  return (
    <Button onClick={copy} className="flex items-center gap-1">
      {copied ? <Check size={12} /> : <Copy size={12} />}
      {copied ? t.claudeSetup.copied : label}
    </Button>
  );
}

export function ClaudeSection() {
  const { t } = useLang();
  const c = useClaude();
  const badge =
    c.status === null ? null : c.status === 'connected' ? (
      <span className="rounded bg-muted px-1.5 text-success">{t.prefs.claudeOn}</span>
    ) : c.status === 'other' ? (
      <span className="rounded bg-warn-bg px-1.5 text-warn">{t.prefs.claudeOther}</span>
    ) : (
      <span className="rounded bg-muted px-1.5 text-muted-foreground">{t.prefs.claudeOff}</span>
    );
  return (
    <div data-testid="section-claude">
      <p className="mb-3 text-muted-foreground">{t.prefs.claudeIntro}</p>
      <Block>
        <h3 className="mb-2 flex items-center gap-2 font-semibold">Claude Desktop {badge}</h3>
        <ClaudeCard c={c} form="settings" />
      </Block>
      {c.exePath !== null && (
        <>
          <Block title={t.claudeSetup.codeTitle}>
            <div className="text-muted-foreground">{t.claudeSetup.codeRun}</div>
            <Mono>{claudeCodeCommand(c.exePath)}</Mono>
            <CopyButton text={claudeCodeCommand(c.exePath)} label={t.claudeSetup.copy} />
          </Block>
          <Block title={t.claudeSetup.otherTitle}>
            <div className="mb-1 flex items-center justify-between gap-2">
              <span className="text-muted-foreground">{t.claudeSetup.otherIntro}</span>
              <CopyButton text={mcpConfigText(c.exePath)} label={t.claudeSetup.copyConfig} />
            </div>
            <pre aria-label={t.claudeSetup.configLabel} className="selectable overflow-auto rounded border border-border bg-muted p-2 font-mono text-xs" data-testid="mcp-config">
              {mcpConfigText(c.exePath)}
            </pre>
            <ul className="mt-2 list-disc pl-5 text-muted-foreground">
              {t.claudeSetup.where.map((w) => <li key={w}>{w}</li>)}
            </ul>
            <p className="mt-2 text-muted-foreground">{t.claudeSetup.otherPrivacy}</p>
          </Block>
        </>
      )}
    </div>
  );
}
