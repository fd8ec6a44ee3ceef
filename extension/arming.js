// A window's yes must not come from a keystroke meant for another window: its answering
// button and Enter are disarmed for ARM_DELAY_MS after the window gains focus (and after it
// opens), and Enter never answers with an empty PIN. The timer is a seam for the tests.
export const ARM_DELAY_MS = 1000;

/** @param {{ delay?: number, setTimer?: (f: () => void, ms: number) => any, clearTimer?: (timer: any) => void, onChange?: (armed: boolean) => void }} [options] */
export function createArming({ delay = ARM_DELAY_MS, setTimer = setTimeout, clearTimer = clearTimeout, onChange = () => {} } = {}) {
  let armed = false;
  let timer;
  return {
    // The window opened or gained focus.
    gained() {
      clearTimer(timer);
      if (armed) onChange((armed = false));
      timer = setTimer(() => onChange((armed = true)), delay);
    },
    get armed() {
      return armed;
    },
  };
}

// via: 'click' (the Sign button) or 'enter' (the key, wherever the focus is).
export const mayAnswer = ({ armed, via, pin }) => armed && (via === 'click' || (via === 'enter' && pin !== ''));
