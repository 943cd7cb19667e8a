import { clsx, type ClassValue } from 'clsx';
import { extendTailwindMerge } from 'tailwind-merge';

// Our theme adds names the merger cannot guess; registered so they replace their
// framework siblings instead of piling up next to them.
const merge = extendTailwindMerge({
  extend: {
    theme: {
      shadow: ['soft'],
      animate: ['slide-fade-in', 'pulse-dot', 'pulse-brief'],
    },
  },
});

/** Joins class parts; of classes setting the same property under the same conditions the last wins. */
export function mergeClasses(...parts: ClassValue[]): string {
  return merge(clsx(parts));
}

export type { ClassValue };
