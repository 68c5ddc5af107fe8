// The application's logo, full or icon only, in the version that reads on the page's current
// theme: both versions are in the document and the style sheet shows the one that fits, so a
// change of the system's preference needs no re-render.
import fullDark from '../assets/logo-full-dark.svg';
import fullLight from '../assets/logo-full-light.svg';
import iconDark from '../assets/logo-icon-dark.svg';
import iconLight from '../assets/logo-icon-light.svg';

export function Logo({ variant = 'full', height = 28 }: { variant?: 'full' | 'icon'; height?: number }) {
  const [dark, light] = variant === 'full' ? [fullDark, fullLight] : [iconDark, iconLight];
  return (
    <span className="vn-logo inline-flex" role="img" aria-label="Vantorel">
      <img className="vn-logo-for-dark" src={dark} alt="" style={{ height, width: 'auto' }} draggable={false} />
      <img className="vn-logo-for-light" src={light} alt="" style={{ height, width: 'auto' }} draggable={false} />
    </span>
  );
}
