// The 8 px status mark of the pill, the status page and onboarding.
export type Dot = 'ok' | 'indexing' | 'paused' | 'stopped';

export function StatusDot({ kind, label }: { kind: Dot; label: string }) {
  const style =
    kind === 'paused'
      ? 'border-[1.5px] border-muted-foreground'
      : kind === 'ok'
        ? 'bg-success'
        : kind === 'indexing'
          ? 'bg-warn'
          : 'bg-error';
  return <span role="img" aria-label={label} className={`inline-block h-2 w-2 rounded-full ${style}`} />;
}

