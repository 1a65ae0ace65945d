// Where the fallback card sits and how tall it is, in logical pixels.

import type { Monitor } from '../../ipc/window';

export const CARD_WIDTH = 360;
export const CARD_MIN_HEIGHT = 110;
export const HEADER_HEIGHT = 40;
export const FOOTER_HEIGHT = 44;
export const EXTRA_MARGIN = 4;
// The text's share of the card when no monitor is known; with one, up to
// half its height.
export const DEFAULT_MAX_CONTENT_HEIGHT = 360;
// The card's middle, as a share of the monitor's height.
export const VERTICAL_CENTRE = 0.72;
// The first height's estimate: about 28 characters a line, 18 px a line.
const FIRST_HEIGHT_CAP = 280;
const CHARS_PER_LINE = 28;
const LINE_HEIGHT = 18;
const FIRST_HEIGHT_BASE = 90;

// `length` in UTF-16 code units.
export function firstCardHeight(length: number): number {
  return Math.min(FIRST_HEIGHT_CAP, Math.max(CARD_MIN_HEIGHT, FIRST_HEIGHT_BASE + Math.ceil(length / CHARS_PER_LINE) * LINE_HEIGHT));
}

function logical(monitor: Monitor): { width: number; height: number } {
  return { width: monitor.size.width / monitor.scaleFactor, height: monitor.size.height / monitor.scaleFactor };
}

// Centred across, its middle at 72 % down; from the monitor's size only.
export function cardPlacement(monitor: Monitor, length: number) {
  const { width, height } = logical(monitor);
  const h = firstCardHeight(length);
  return { width: CARD_WIDTH, height: h, x: Math.round((width - CARD_WIDTH) / 2), y: Math.round(height * VERTICAL_CENTRE - h / 2) };
}

export function maxContentHeight(monitor: Monitor | null): number {
  if (!monitor) return DEFAULT_MAX_CONTENT_HEIGHT;
  return Math.max(80, Math.floor(logical(monitor).height * 0.5) - HEADER_HEIGHT - FOOTER_HEIGHT - EXTRA_MARGIN);
}

export function fittedHeight(contentScrollHeight: number, maxContent: number): number {
  const content = Math.min(contentScrollHeight, maxContent);
  return Math.max(CARD_MIN_HEIGHT, Math.ceil(HEADER_HEIGHT + content + FOOTER_HEIGHT + EXTRA_MARGIN));
}
