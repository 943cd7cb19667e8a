import { roundHalfUp } from '../lib/format';

export type UpdateState = 'available' | 'downloading' | 'ready-restarting' | 'error';

export interface UpdateProgress {
  downloaded: number;
  contentLength: number | null;
}

/** Whole percent of the download, or null while the size is unknown. */
export function updatePercent(progress: UpdateProgress | null): number | null {
  if (!progress || !progress.contentLength) return null;
  return Math.min(100, roundHalfUp((progress.downloaded / progress.contentLength) * 100));
}
