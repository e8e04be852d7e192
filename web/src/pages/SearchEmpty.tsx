// The search page with an empty query: recently opened items beside the ways to search. A
// picked recent item is previewed like a hit.
import { Bookmark, Filter, Keyboard, Quote, Sparkles } from 'lucide-react';
import { forwardRef, useImperativeHandle, useRef, type KeyboardEvent } from 'react';
import { useLang } from '../i18n/LangContext';
import { locationText, relativeTime } from '../lib/display';
import { hitFromRecent } from '../lib/preview';
import type { RecentItem } from '../lib/search';
import { Preview } from './Preview';

export function Tips() {
  const { t } = useLang();
  const icons = [Sparkles, Quote, Filter, Keyboard];
  return (
    <div className="flex-1 overflow-auto p-4" data-testid="tips">
      <div className="mb-3 font-semibold">{t.search.tipsTitle}</div>
      {t.search.tips.map((tip, i) => {
        const Icon = icons[i] ?? Sparkles;
        return (
          <div key={tip.title} className="mb-3 flex gap-2">
            <Icon size={16} className="mt-0.5 shrink-0 text-primary" />
            <div>
              <div className="font-medium">{tip.title}</div>
              <div className="text-muted-foreground">{tip.body}</div>
            </div>
          </div>
        );
      })}
    </div>
  );
}

export interface RecentHandle {
  focusFirst(): boolean;
}

export const SearchEmpty = forwardRef<RecentHandle, {
  recent: RecentItem[];
  picked: RecentItem | null;
  wide: boolean;
  onPick(r: RecentItem | null): void;
  onOpen(r: RecentItem): void;
  onLeaveUp(): void;
}>(function SearchEmpty({ recent, picked, wide, onPick, onOpen, onLeaveUp }, ref) {
  const { t } = useLang();
  const buttons = useRef<(HTMLButtonElement | null)[]>([]);
  useImperativeHandle(ref, () => ({
    focusFirst: () => {
      const b = buttons.current[0];
      b?.focus();
      return !!b;
    },
  }));
  if (recent.length === 0) return <Tips />;
  if (!wide && picked) {
    return (
      <div className="flex min-w-0 flex-1 flex-col">
        <button className="border-b border-border px-3 py-1.5 text-left text-muted-foreground" onClick={() => onPick(null)} data-testid="recent-back">
          ← {t.search.recent}
        </button>
        <div className="min-h-0 flex-1"><Preview hit={hitFromRecent(picked)} query="" wide={false} /></div>
      </div>
    );
  }
  const onKey = (e: KeyboardEvent, i: number, r: RecentItem) => {
    if (e.key === 'ArrowDown') buttons.current[Math.min(recent.length - 1, i + 1)]?.focus();
    else if (e.key === 'ArrowUp') (i === 0 ? onLeaveUp() : buttons.current[i - 1]?.focus());
    else if (e.key === 'Enter' && !e.nativeEvent.isComposing) onOpen(r);
    else return;
    e.preventDefault();
    e.stopPropagation();
  };
  const now = new Date();
  return (
    <div className="flex min-h-0 min-w-0 flex-1" data-testid="empty">
      <div className={`${wide ? 'w-[360px] border-r border-border' : 'flex-1'} shrink-0 overflow-auto py-2`} data-testid="recent">
        <div className="px-3 pb-1 text-muted-foreground">{t.search.recent}</div>
        {recent.map((r, i) => (
          <button
            key={r.item_id}
            ref={(el) => {
              buttons.current[i] = el;
            }}
            className={`block w-full border-l-2 px-3 py-1.5 text-left outline-none focus:bg-selected ${picked?.item_id === r.item_id ? 'border-primary bg-selected' : 'border-transparent'}`}
            onClick={() => onPick(r)}
            onDoubleClick={() => onOpen(r)}
            onKeyDown={(e) => onKey(e, i, r)}
            data-testid="recent-item"
          >
            <div className="flex justify-between gap-2">
              <span className="truncate">{r.title}</span>
              <span className="shrink-0 text-faint-foreground">{relativeTime(r.at, now, t.day)}</span>
            </div>
            <div className="flex items-center gap-1 truncate text-muted-foreground">
              {r.source === 'bookmark' && <Bookmark size={12} />}
              {locationText(r.uri, r.source, t.search.bookmarkAt)}
            </div>
          </button>
        ))}
      </div>
      {wide && (picked ? <div className="min-w-0 flex-1"><Preview hit={hitFromRecent(picked)} query="" /></div> : <Tips />)}
    </div>
  );
});
