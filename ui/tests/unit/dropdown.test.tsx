import { fireEvent, render, screen } from '@solidjs/testing-library';
import { describe, expect, it, vi } from 'vitest';
import { Dropdown } from '../../src/components/ui/dropdown';
import { option, settle } from '../support';

function mount(beforeOpen?: () => Promise<unknown>) {
  const chosen = vi.fn();
  const result = render(() => (
    <div>
      <Dropdown
        shown="One"
        entries={() => [
          { key: '1', label: 'One', value: 1, current: true },
          { key: '2', label: 'Two', value: 2, current: false },
        ]}
        onChoose={chosen}
        beforeOpen={beforeOpen}
      />
      <input data-testid="elsewhere" />
    </div>
  ));
  return { chosen, button: () => screen.getByRole('button'), panel: () => screen.queryByRole('listbox'), ...result };
}

describe('Dropdown', () => {
  it('opens only after beforeOpen settles, also when it fails', async () => {
    vi.useFakeTimers();
    let release!: () => void;
    const d = mount(() => new Promise<void>((_ok, fail) => (release = () => fail(new Error('gone')))));
    fireEvent.click(d.button());
    await settle();
    expect(d.panel()).toBeNull();
    release();
    await settle();
    expect(d.panel()).not.toBeNull();
    fireEvent.click(d.button());
    expect(d.panel()).toBeNull();
  });

  it('a choice closes it; the focus moving elsewhere closes it 150 ms later', async () => {
    vi.useFakeTimers();
    const d = mount();
    d.button().focus();
    fireEvent.click(d.button());
    await settle();
    fireEvent.click(option('Two'));
    expect(d.chosen).toHaveBeenCalledWith(2);
    expect(d.panel()).toBeNull();
    fireEvent.click(d.button());
    await settle();
    (screen.getByTestId('elsewhere') as HTMLInputElement).focus();
    await vi.advanceTimersByTimeAsync(140);
    expect(d.panel()).not.toBeNull();
    await vi.advanceTimersByTimeAsync(10);
    expect(d.panel()).toBeNull();
  });

  it('leaves no close timer behind when it goes away', async () => {
    vi.useFakeTimers();
    const d = mount();
    d.button().focus();
    fireEvent.click(d.button());
    await settle();
    (screen.getByTestId('elsewhere') as HTMLInputElement).focus();
    await vi.advanceTimersByTimeAsync(1); // the page's own zero-delay tasks
    const before = vi.getTimerCount();
    d.unmount();
    expect([before, vi.getTimerCount()]).toEqual([1, 0]);
  });
});
